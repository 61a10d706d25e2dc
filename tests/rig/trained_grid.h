// A trained 8 x 8 grid of nodes (64 nodes, each paired with its right and
// lower neighbour: 112 pairs) in the coordinator's own records, filled
// through its own functions as discovery, training and receive selection
// leave them, without the hours of training: every pair trained TRAININGS
// times (the history the state file keeps), each training a sweep and
// CONFIRM_WINDOWS confirmation windows (the package's default). Used by the
// state file's tests and by the idle benchmark.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "orvik_ath.h"
#include "orvik_coordinator_state.h"
#include "orvik_meshpair.h"
#include "orvik_mp_training.h"
#include "orvik_observations.h"
#include "test_training_rig.h"

namespace rig::grid {

constexpr int SIDE = 8;
constexpr int NODES = SIDE * SIDE;
constexpr int PAIRS = 2 * SIDE * (SIDE - 1);
constexpr int TRAININGS = ORVIK_HISTORY_LEN;
constexpr int CONFIRM_WINDOWS = 8;

struct Node {
    char ip[ORVIK_IP_LEN];
    char mac[ORVIK_MAC_LEN];
};

inline Node node(int n)
{
    Node node{};
    const unsigned index = static_cast<unsigned>(n) & 0xffu;
    snprintf(node.ip, sizeof node.ip, "198.18.%u.%u", (10 + index) / 256, (10 + index) % 256);
    snprintf(node.mac, sizeof node.mac, "02:0a:00:00:%02x:22", index);
    return node;
}

inline int neighbours(int n)
{
    return (n % SIDE > 0) + (n % SIDE < SIDE - 1) + (n >= SIDE) + (n < NODES - SIDE);
}

// The registry as a discovery that every node answered rebuilds it: flushed,
// the interfaces added again, their receive patterns kept; then observed.
inline void discover(struct coordinator *c)
{
    int32_t kept_count = 0;
    struct ath_rx_memory *kept = orvik_keep_rx_patterns(c, &kept_count);
    orvik_flush_ath(c);
    for (int n = 0; n < NODES; ++n) {
        const Node e = node(n);
        rig::add_ath(c, e.ip, e.mac, neighbours(n))->rx_pattern = -1;
    }
    orvik_restore_rx_patterns(c, kept, kept_count);
    std::free(kept);
    orvik_observe_discovery(c);
}

// A sweep's table as nodes report it: integer kbit/s, frame and feedback
// counts, one combination clearly best.
inline void fill_sweep(struct txcs *table, int pair, int training = 0)
{
    const int best = (pair + training / 3) % ORVIK_TXCS_ENTRIES;
    for (int i = 0; i < ORVIK_TXCS_ENTRIES; ++i) {
        struct txcs &e = table[i];
        e.pattern_L = i % 4;
        e.pattern_R = i / 4;
        const int rate = (i == best ? 2400000 : 1200000) + 7919 * ((pair * 31 + i * 17 + training * 5) % 97);
        e.avg_bitrate_ma_L = static_cast<float>(rate);
        e.avg_bitrate_L = static_cast<float>(rate - 1234);
        e.avg_bitrate_ma_R = static_cast<float>(rate - 4321 * (i % 5));
        e.avg_bitrate_R = static_cast<float>(rate - 5678);
        e.nframes_L = 48000 + 13 * i + pair;
        e.nframes_R = 47000 + 11 * i + pair;
        e.nfeedback_L = 480 + i;
        e.nfeedback_R = 470 + i;
    }
}

// One training of a pair as the coordinator observes it: the sweep's 16
// windows, then confirmation windows of its three leading combinations (the
// best one, and two others), each a little off the sweep's rates.
inline void train(struct mesh_pair *mp, int pair, int training)
{
    orvik_observe_pair_training_start(mp, CONFIRM_WINDOWS);
    fill_sweep(mp->txcs, pair, training);
    for (int step = 0; step < ORVIK_TXCS_ENTRIES; ++step) {
        orvik_observe_window(mp, step, false);
        orvik_observe_training_step(mp, step);
    }
    const int best = (pair + training / 3) % ORVIK_TXCS_ENTRIES;
    const int finalists[3] = {best, (best + 5) % ORVIK_TXCS_ENTRIES, (best + 10) % ORVIK_TXCS_ENTRIES};
    for (int w = 0; w < CONFIRM_WINDOWS; ++w) {
        struct txcs &entry = mp->txcs[finalists[w % 3]];
        const struct txcs saved = entry;
        entry.avg_bitrate_ma_L = saved.avg_bitrate_ma_L - static_cast<float>(3001 * (w + 1));
        entry.avg_bitrate_ma_R = saved.avg_bitrate_ma_R + static_cast<float>(1999 * (w + 1));
        orvik_observe_window(mp, finalists[w % 3], true);
        entry = saved;
    }
    orvik_observe_pair_training_end(mp);
}

// Discovery, every pair trained TRAININGS times (each a training stage whose
// choices go into the pairs' histories), and every node's receive pattern set.
inline void build(struct coordinator *c)
{
    discover(c);
    for (int training = 0; training < TRAININGS; ++training) {
        orvik_flush_trained_mesh_pairs(c);
        int pair = 0;
        for (int n = 0; n < NODES; ++n) {
            for (int peer : {n % SIDE < SIDE - 1 ? n + 1 : -1, n < NODES - SIDE ? n + SIDE : -1}) {
                if (peer < 0)
                    continue;
                const Node l = node(n);
                const Node r = node(peer);
                struct mesh_pair *mp = nullptr;
                if (training == 0) {
                    mp = rig::add_mesh_pair(c, l.ip, l.mac, r.ip, r.mac);
                } else {
                    SA_LIST_FOR_EACH(m, &c->mesh_pair_list, struct mesh_pair, list)
                    {
                        if (std::strncmp(m->mac_L, l.mac, ORVIK_MAC_LEN) == 0 &&
                            std::strncmp(m->mac_R, r.mac, ORVIK_MAC_LEN) == 0)
                            mp = m;
                    }
                }
                train(mp, pair++, training);
                orvik_trained_mesh_pair_add(c, mp);
                mp->trained = true;
            }
        }
        SA_LIST_FOR_EACH(tmp, &c->trained_mesh_pair_list, struct trained_mesh_pair, list)
        {
            orvik_compute_best_mp_training(tmp);
        }
        orvik_observe_choices(c);
        SA_LIST_FOR_EACH(a, &c->ath_list, struct ath, list)
        {
            for (int p = 0; p < ORVIK_PATTERN_COUNT; ++p)
                a->rx_score[p] = static_cast<float>(1000 * (p + 1) - 250 * a->neighbour_count + 10 * training);
            a->rx_pattern = 3 - training % 2;
            orvik_observe_rx_choice(a, false);
        }
    }
    snprintf(c->training_time, sizeof c->training_time, "%s", "03:00:01");
}

} // namespace rig::grid
