// The coordinator's single state record (`coordinator`), the command buffer
// every node command is written into, and the flags the main loop keeps
// across passes. The modules include this, not the main loop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <netinet/in.h>

#include "orvik_records.h"
#include "orvik_utils.h"

struct coordinator {
    sa_list_head ath_list;
    int32_t ath_count;
    sa_list_head mesh_pair_list;
    int32_t mesh_pair_count;
    sa_list_head trained_mesh_pair_list;
    int32_t trained_mesh_pair_count;
    sa_list_head mesh_link_list;
    int32_t mesh_link_count;
    sa_list_head module_client_list;
    int32_t module_client_count;
    int32_t sock; // -1 while no socket is open
    struct sockaddr_in broadcast_addr;
    struct sockaddr_in sender_addr;
    bool broadcast_sent;
    int32_t last_broadcast_ms;
    char training_time[ORVIK_TIME_TEXT_LEN];
    int32_t last_check_hour;
    int32_t period_start_minute;
};

extern struct coordinator coordinator_obj;
extern struct coordinator *coordinator;

// Discovery registers at most this many nodes (addresses) from one query's
// replies, and a node at most this many backhaul interfaces (its role
// reports interface index 0, or 0 and 1): replies cannot fill the registry,
// the observations or the pass's commands with nodes of their making.
constexpr int ORVIK_DISCOVERY_NODES_MAX = 64;
constexpr int ORVIK_NODE_INTERFACES_MAX = 2;
// Whether an interface of the node at `ip` is in the registry. A record not
// set up yet (list head still zero) registers nothing.
bool orvik_ath_ip_registered(const struct coordinator *c, const char *ip);
// How many interfaces of the node at `ip` are in the registry.
int orvik_ath_ip_interfaces(const struct coordinator *c, const char *ip);

// The command buffer every command-client operation writes its request into.
constexpr std::size_t ORVIK_COMMAND_LEN = ORVIK_COMMAND_FRAME_LEN;
extern char command[ORVIK_COMMAND_LEN];

// Flags the main loop keeps across passes.
struct orvik_loop_state {
    int32_t replies_pending;
    bool new_mesh_pairs;
    bool training_needed;
    bool topology_check;
    bool topology_changed;
    bool rx_update_needed;
    int32_t schedule_state; // 0 first training pending, 1 done, 2 periodic armed
};
