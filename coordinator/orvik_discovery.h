// Node discovery: the coordinator's socket and lists set up, the "IP?" query
// sent at most once a minute, and the collection of the replies into the main
// loop's broadcast buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <netinet/in.h>

#include "orvik_coordinator_config.h"
#include "orvik_coordinator_state.h"

// Minimum time between two discovery queries.
extern const int32_t sendto_timeout;

// Room for at least 64 reply lines of the longest kind (64 bytes and a line feed).
constexpr std::size_t ORVIK_BROADCAST_BUFFER_LEN = 8192;
static_assert(ORVIK_BROADCAST_BUFFER_LEN >= 64 * (ORVIK_DISCOVERY_RECEIVE_LEN + 1));

// orvik_mesh_nodes_discovery: the query could not be sent, the program ends.
constexpr int ORVIK_DISCOVERY_SEND_FAILED = -1;

int orvik_coordinator_init(struct coordinator *c, coordinator_options *options);
void orvik_reset_coordinator_counters(struct coordinator *c);
int orvik_mesh_nodes_discovery(struct coordinator *c, int32_t *replies_pending, char *broadcast_buffer,
                               std::size_t broadcast_buffer_len);
// `text` as a network-order address. Text that is not a dotted IPv4 address
// gives the all-ones address, with a warning naming the text: on a router
// that address leaves by the default route.
in_addr_t orvik_broadcast_address_value(const char *text);
