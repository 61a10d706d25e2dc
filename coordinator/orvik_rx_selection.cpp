// Receive antenna selection: one receive pattern per node, chosen from the
// measurement tables of the trained pairs the node belongs to.
#include "orvik_ath.h"
#include "orvik_commander.h"
#include "orvik_meshpair.h"
#include "orvik_mp_training.h"
#include "orvik_observations.h"
#include "orvik_rx_selection.h"
#include "orvik_utils.h"

static bool is_pattern_index(int32_t pattern)
{
    return pattern >= 0 && pattern < ORVIK_PATTERN_COUNT;
}

int32_t orvik_get_double_pattern_index(int32_t left, int32_t right)
{
    // Unsigned arithmetic: a wild index reported by a node must not overflow here.
    const int32_t index =
        static_cast<int32_t>(static_cast<uint32_t>(left) + 4u * static_cast<uint32_t>(right));
    LOG_RECORD(LOG_TR, LOG_INFO, "left_index: %d - right_index: %d - index: %d\n", left, right, index);
    return index;
}

// With the confirmed training on, a receive pattern is judged on every
// window the node received with it, not on the one row of the peer's chosen
// pattern alone: a pattern's receive gain adds to whatever the peer sends
// with, so the other rows are more windows of the same difference. The row
// the peer will send on counts twice, as it is the one in use (and where
// saturation flattens differences, the one that matters). One window per
// entry under fading of a few dB tips near-equal rows otherwise.
static float received_over_rows(const struct trained_mesh_pair *tmp, int pattern, int side, float chosen_row)
{
    double sum = static_cast<double>(chosen_row);
    for (int q = 0; q < ORVIK_PATTERN_COUNT; ++q)
        sum += side == 0 ? static_cast<double>(tmp->txcs[pattern + ORVIK_PATTERN_COUNT * q].avg_bitrate_ma_R)
                         : static_cast<double>(tmp->txcs[q + ORVIK_PATTERN_COUNT * pattern].avg_bitrate_ma_L);
    return static_cast<float>(sum / (ORVIK_PATTERN_COUNT + 1));
}

float orvik_compute_rx_score(struct trained_mesh_pair *tmp, int pattern, int side)
{
    if (tmp == nullptr || tmp->txcs == nullptr)
        return 0.0f;
    const int32_t peer_pattern = side == 0 ? tmp->tx_pattern_R : tmp->tx_pattern_L;
    // Transmit patterns are what the nodes reported; only 0..3 name a table entry.
    if (!is_pattern_index(pattern) || !is_pattern_index(peer_pattern)) {
        LOG_RECORD(LOG_TR, LOG_ERROR, "Pattern index out of range (%d, %d) for mesh_pair: %s-%s, no score\n",
                   pattern, peer_pattern, tmp->mac_L, tmp->mac_R);
        return 0.0f;
    }
    float node_bitrate;
    float bench_bitrate;
    if (side == 0) {
        const int32_t index = orvik_get_double_pattern_index(pattern, tmp->tx_pattern_R);
        node_bitrate = tmp->txcs[index].avg_bitrate_ma_R;
        bench_bitrate = tmp->txcs[ORVIK_BENCH_ENTRY].avg_bitrate_ma_R;
    } else {
        const int32_t index = orvik_get_double_pattern_index(tmp->tx_pattern_L, pattern);
        node_bitrate = tmp->txcs[index].avg_bitrate_ma_L;
        bench_bitrate = tmp->txcs[ORVIK_BENCH_ENTRY].avg_bitrate_ma_L;
    }
    if (orvik_confirm_windows() > 0 && orvik_confirm_receive_all_rows)
        node_bitrate = received_over_rows(tmp, pattern, side, node_bitrate);
    const float delta = node_bitrate - bench_bitrate;
    LOG_RECORD(LOG_TR, LOG_INFO, "mesh_pair: %s-%s - tag: %s\n", tmp->mac_L, tmp->mac_R,
               side == 0 ? "LEFT" : "RIGHT");
    LOG_RECORD(LOG_TR, LOG_INFO, "ath_bitrate = %4.1f - bench_bitrate = %4.1f \n", static_cast<double>(node_bitrate),
               static_cast<double>(bench_bitrate));
    LOG_RECORD(LOG_TR, LOG_INFO, "delta = %4.1f\n", static_cast<double>(delta));
    return delta;
}

int orvik_compute_rx_cfun(struct trained_mesh_pair *tmp, struct ath *a, int side)
{
    if (tmp == nullptr) {
        LOG_RECORD(LOG_TR, LOG_ERROR, "NULL pointer exception for Mesh Pair\n");
        return -1;
    }
    if (tmp->txcs == nullptr) {
        LOG_RECORD(LOG_TR, LOG_ERROR, "NULL pointer exception for Mesh Pair TXCS\n");
        return -1;
    }
    if (a == nullptr) {
        LOG_RECORD(LOG_TR, LOG_ERROR, "NULL pointer exception for ATH\n");
        return -1;
    }
    const int32_t peer_pattern = side == 0 ? tmp->tx_pattern_R : tmp->tx_pattern_L;
    if (!is_pattern_index(peer_pattern)) {
        LOG_RECORD(LOG_TR, LOG_ERROR, "Pattern index %d out of range in mesh_pair: %s-%s, no rx score added\n",
                   peer_pattern, tmp->mac_L, tmp->mac_R);
        return -1;
    }
    LOG_RECORD(LOG_TR, LOG_INFO, "computing rx score for node %s related to %s\n", a->ip,
               side == 0 ? tmp->ip_R : tmp->ip_L);
    LOG_RECORD(LOG_TR, LOG_INFO, "pattern | score |\n");
    for (int p = 0; p < ORVIK_PATTERN_COUNT; ++p) {
        const float score = orvik_compute_rx_score(tmp, p, side);
        a->rx_score[p] += score;
        LOG_RECORD(LOG_TR, LOG_INFO, "%8d |%6.2f |\n", p, static_cast<double>(score));
    }
    return 0;
}

// A node with at most one neighbour receives with the pattern it transmits
// with toward that peer.
static void select_single_neighbour(struct ath *a, struct trained_mesh_pair *tmp, int side, char *command)
{
    LOG_RECORD(LOG_TR, LOG_INFO,
               "skipping ath: ip: %s - mac: %s - loop idx: %d -> only one node connected (TX == RX)\n", a->ip,
               a->mac, a->eth_index);
    if (side == 0) {
        orvik_set_pattern(command, a->ip, tmp->mac_R, tmp->tx_pattern_L);
        a->rx_pattern = tmp->tx_pattern_L;
    } else {
        orvik_set_pattern(command, a->ip, tmp->mac_L, tmp->tx_pattern_R);
        a->rx_pattern = tmp->tx_pattern_R;
    }
    orvik_observe_rx_choice(a, true);
}

static void select_best_total(struct ath *a, char *command)
{
    LOG_RECORD(LOG_TR, LOG_INFO, "set best rx for node %s\n", a->ip);
    LOG_RECORD(LOG_TR, LOG_INFO, "pattern | score |\n");
    int chosen = 0;
    float best = a->rx_score[0];
    for (int p = 0; p < ORVIK_PATTERN_COUNT; ++p) {
        LOG_RECORD(LOG_TR, LOG_INFO, "%7d |%6.2f |\n", p, static_cast<double>(a->rx_score[p]));
        if (a->rx_score[p] > best) {
            best = a->rx_score[p];
            chosen = p;
        }
    }
    LOG_RECORD(LOG_TR, LOG_NOTICE, "%s set rx antenna %d\n", a->ip, chosen);
    orvik_set_pattern_rx(command, a->ip, chosen);
    a->rx_pattern = chosen;
    orvik_observe_rx_choice(a, false);
}

void orvik_compute_rx_antennas(struct coordinator *c, char *command)
{
    LOG_RECORD(LOG_CORE, LOG_INFO, ">>>>>>>>>>>>>>> %s\n", "orvik_compute_rx_antennas");
    if (c == nullptr) {
        LOG_RECORD(LOG_TR, LOG_ERROR, "NULL pointer exception for Coordinator\n");
        return;
    }
    SA_LIST_FOR_EACH(a, &c->ath_list, struct ath, list)
    {
        orvik_reset_ath_rx_stats(a);
        if (!a->is_mesh_node) {
            LOG_RECORD(LOG_TR, LOG_INFO, "skipping ath: ip: %s - mac: %s - loop idx: %d\n", a->ip, a->mac,
                       a->eth_index);
            continue;
        }
        SA_LIST_FOR_EACH(tmp, &c->trained_mesh_pair_list, struct trained_mesh_pair, list)
        {
            const int side = orvik_check_ath_in_mesh_pair(tmp, a);
            if (side == -1)
                continue;
            if (a->neighbour_count <= 1) {
                select_single_neighbour(a, tmp, side, command);
                break;
            }
            LOG_RECORD(LOG_TR, LOG_INFO, "ath mac: %s ath side: %d ath ip: %s - mesh_pair: %s-%s\n", a->mac, side,
                       a->ip, tmp->mac_L, tmp->mac_R);
            orvik_compute_rx_cfun(tmp, a, side);
        }
        if (a->neighbour_count > 1)
            select_best_total(a, command);
    }
}
