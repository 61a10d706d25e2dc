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

// Room for every line the collection keeps: the lines of at most
// ORVIK_DISCOVERY_NODES_MAX senders, ORVIK_NODE_INTERFACES_MAX each, of the
// longest kind (64 bytes and a line feed), and the terminator.
constexpr std::size_t ORVIK_BROADCAST_BUFFER_LEN = 8448;
static_assert(ORVIK_BROADCAST_BUFFER_LEN >=
              ORVIK_DISCOVERY_NODES_MAX * ORVIK_NODE_INTERFACES_MAX * (ORVIK_DISCOVERY_RECEIVE_LEN + 1) + 1);
// Datagrams that queued on the socket since the last collection are read
// and discarded before a query, at most this many (the socket's queue holds
// fewer of this size).
constexpr int ORVIK_DISCOVERY_DISCARD_MAX = 8192;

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
