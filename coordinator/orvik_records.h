// Records the coordinator keeps about the mesh: registry entries (ath,
// neighbour, module client) and mesh pair records (mesh_link, mesh_pair,
// trained_mesh_pair) with the txcs measurement entry. Every record is
// allocated zeroed and sits in exactly one list through its member `list`.
#pragma once

#include <cstdint>

#include "orvik_protocol.h"
#include "sa_list.h"

constexpr int ORVIK_PATTERN_COUNT = 4;
constexpr int ORVIK_TXCS_ENTRIES = 16;
// Entry 15 (left 3, right 3) is the reference measurement.
constexpr int ORVIK_BENCH_ENTRY = 15;

// One backhaul interface of one node.
struct ath {
    char ip[ORVIK_IP_LEN];
    char mac[ORVIK_MAC_LEN]; // lower case
    sa_list_head neighbours;
    int32_t neighbour_count;
    int32_t radioidx;
    int32_t eth_index;
    bool is_mesh_node;
    int32_t rx_pattern; // -1: none chosen
    float rx_score[ORVIK_PATTERN_COUNT];
    sa_list_head list;
};

// One node seen by an interface's kernel module.
struct neighbour {
    char mac[ORVIK_MAC_LEN];
    int32_t radioidx;
    int32_t pattern;
    sa_list_head list;
};

// One client MAC reported by a node's kernel module.
struct module_client {
    char ip[ORVIK_IP_LEN]; // of the ath whose node reported it
    char mac[ORVIK_MAC_LEN];
    sa_list_head list;
};

// One pattern combination of one pair.
struct txcs {
    int32_t pattern_L;
    int32_t pattern_R;
    float avg_bitrate_L;
    float avg_bitrate_R;
    float avg_bitrate_ma_L;
    float avg_bitrate_ma_R;
    int32_t nframes_L;
    int32_t nframes_R;
    int32_t nfeedback_L;
    int32_t nfeedback_R;
};

// One direction of a backhaul link, as one node reports it.
struct mesh_link {
    char ath_mac[ORVIK_MAC_LEN];
    char neighbour_mac[ORVIK_MAC_LEN];
    struct ath *ath; // not owned
    int32_t radio_id;
    sa_list_head list;
};

// Two nodes joined by a link both ends report; the unit of training.
struct mesh_pair {
    struct ath *right_ath; // not owned
    struct ath *left_ath;  // not owned
    char mac_L[ORVIK_MAC_LEN];
    char mac_R[ORVIK_MAC_LEN];
    char ip_L[ORVIK_IP_LEN];
    char ip_R[ORVIK_IP_LEN];
    int32_t radio_id;
    char key[ORVIK_KEY_LEN];
    sa_list_head list;
    bool trained;
    struct txcs *txcs; // owned, ORVIK_TXCS_ENTRIES entries
    int32_t txcs_count;
};

// The kept result of one training: an independent copy of the mesh pair.
// Its ath references go stale at the next registry flush and are never
// followed; readers look nodes up by mac_L / mac_R instead.
struct trained_mesh_pair {
    struct ath *right_ath;
    struct ath *left_ath;
    bool active;
    char mac_L[ORVIK_MAC_LEN];
    char mac_R[ORVIK_MAC_LEN];
    char ip_L[ORVIK_IP_LEN];
    char ip_R[ORVIK_IP_LEN];
    int32_t radio_id;
    char key[ORVIK_KEY_LEN];
    sa_list_head list;
    int32_t tx_pattern_L;
    int32_t tx_pattern_R;
    bool trained;
    struct txcs *txcs; // owned copy
    int32_t txcs_count;
};

static_assert(sizeof(txcs) == 40);
static_assert(ORVIK_KEY_LEN >= 2 * (ORVIK_MAC_LEN - 1) + 2);
