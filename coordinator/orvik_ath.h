// Node registry: one ath per backhaul interface that answered discovery,
// its neighbours, and the module clients the nodes report.
#pragma once

#include "orvik_coordinator_state.h"

// One discovery reply line: "%15[^,],%17[^,],%d,%d" read into the fields,
// true only when the MAC is six colon-separated hexadecimal pairs and the
// address a dotted IPv4 address (anything else is logged and refused).
bool orvik_accept_discovery_line(const char *line, char *ip /*ORVIK_IP_LEN*/, char *mac /*ORVIK_MAC_LEN*/,
                                 int *radioidx, int *eth_index);
// Adds an ath for every well-formed reply line not yet registered, of at
// most ORVIK_DISCOVERY_NODES_MAX nodes (addresses) with at most
// ORVIK_NODE_INTERFACES_MAX interfaces each (orvik_coordinator_state.h).
// Lines beyond either bound are dropped with one warning each. Every
// interface is registered before each node is asked for its module clients
// through its interface 0 (one that does not give them is taken out again).
void orvik_parse_broadcast_message(struct coordinator *c, char *broadcast_buffer);
int orvik_ath_find(struct coordinator *c, const char *ip, int eth_index);
int orvik_ath_add(struct coordinator *c, char *command, const char *ip, const char *mac, int radioidx,
                  int eth_index);
void orvik_save_client_macs(struct coordinator *c, char *text, struct ath *a);
int orvik_ath_search(struct coordinator *c, struct ath **found, const char *mac);
int orvik_share_ath_mac(struct coordinator *c, char *command);
void orvik_reset_ath_rx_stats(struct ath *a);
void orvik_flush_ath(struct coordinator *c);
void orvik_flush_ath_neighbors(struct ath *a);
void orvik_flush_module_client(struct coordinator *c);

// The receive pattern chosen for an interface, kept across a rebuild of the
// registry: the node's radio keeps using it, so the status file must keep
// showing it until the next receive selection.
struct ath_rx_memory {
    char mac[ORVIK_MAC_LEN];
    int32_t rx_pattern;
};
// A new array with every ath's MAC and rx_pattern (*count entries); nullptr
// when the registry is empty or memory is short. The caller frees it.
struct ath_rx_memory *orvik_keep_rx_patterns(struct coordinator *c, int32_t *count);
// Gives every ath whose MAC was kept its kept rx_pattern.
void orvik_restore_rx_patterns(struct coordinator *c, const struct ath_rx_memory *kept, int32_t count);
