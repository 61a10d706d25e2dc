/*
 * Computes the reference answers that measurements can be compared with, straight from the link
 * model and without drawing random noise. The first pass goes over the links, keeps those whose
 * ends see each other, and records them in `paired` while it scores their pattern combinations.
 * The second pass needs that finished list to score each node's receive patterns. Worlds with a
 * fading key get a parallel set of expected values, averaged over the spread of the signal.
 */
#include "world_oracle.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "world_fading.h"

using json = nlohmann::json;

namespace {

// The 16 two-way sums of pair (l, r) with pattern k mod 4 at l and k div 4
// at r, `rate(from, tx, to, rx)` giving one direction, rounded into `sums`;
// returns the index of the largest (ties to the lower index) in `best_k`.
template <typename Rate> double two_way_sums(int l, int r, Rate rate, json &sums, int &best_k)
{
    // Starting below zero lets a sum of 0 win at k = 0, so a pair that carries nothing still
    // reports a combination.
    double best = -1.0;
    best_k = 0;
    for (int k = 0; k < 16; ++k) {
        // For example, k = 6 means pattern 2 at l and pattern 1 at r. Each end uses its one
        // pattern for both sending and receiving.
        int pl = k % 4;
        int pr = k / 4;
        double s = rate(l, pl, r, pr) + rate(r, pr, l, pl);
        sums.push_back(std::lround(s));
        // The comparison uses the unrounded sum, so two entries that look equal in `sums` may
        // still have a clear winner.
        if (s > best) {
            best = s;
            best_k = k;
        }
    }
    return best;
}

} // namespace

std::string sim_oracle_json(const sim_world &world)
{
    size_t count = world.nodes.size();
    json pairs = json::array();
    double total_best = 0;
    double total_current = 0;
    double total_omni = 0;
    double total_expected_best = 0;
    std::vector<std::vector<int>> paired(count);
    for (const auto &link : world.links) {
        // A pair counts only if both directions are visible; a link seen from one side adds
        // nothing to the totals or to either node's neighbours.
        if (!sim_sees(world, link.a, link.b) || !sim_sees(world, link.b, link.a))
            continue;
        paired[link.a].push_back(link.b);
        paired[link.b].push_back(link.a);
        // The left end is the one with the smaller MAC, as the coordinator orders a pair.
        std::string mac_a = sim_mac_seen(world, link.b, link.a);
        std::string mac_b = sim_mac_seen(world, link.a, link.b);
        // The comparison is on text, which orders MACs properly only while all are written in the
        // same letter case.
        int l = mac_a <= mac_b ? link.a : link.b;
        int r = l == link.a ? link.b : link.a;
        json sums = json::array();
        int best_k = 0;
        double best = two_way_sums(
            l, r, [&](int i, int tx, int j, int rx) { return sim_link_rate_kbps(world, i, tx, j, rx); }, sums,
            best_k);
        // The rates now in place use the sender's transmit pattern and the receiver's receive
        // pattern. These are set separately, so the sum need not equal any of the 16 combinations.
        double cur_lr = sim_link_rate_kbps(world, l, sim_tx_toward(world, l, r), r, world.nodes[r].rx_pattern);
        double cur_rl = sim_link_rate_kbps(world, r, sim_tx_toward(world, r, l), l, world.nodes[l].rx_pattern);
        // Pattern 3 at both ends, for sending and receiving, is the all-omni reference.
        double omni = sim_link_rate_kbps(world, l, 3, r, 3) + sim_link_rate_kbps(world, r, 3, l, 3);
        total_best += best;
        total_current += cur_lr + cur_rl;
        total_omni += omni;
        pairs.push_back({{"key", sim_mac_seen(world, r, l) + "-" + sim_mac_seen(world, l, r)},
                         {"left", world.nodes[l].name},
                         {"right", world.nodes[r].name},
                         {"mac_L", sim_mac_seen(world, r, l)},
                         {"mac_R", sim_mac_seen(world, l, r)},
                         {"best", {{"left", best_k % 4}, {"right", best_k / 4}, {"kbps", std::lround(best)}}},
                         {"sums_kbps", sums},
                         {"current",
                          {{"tx_L", sim_tx_toward(world, l, r)},
                           {"tx_R", sim_tx_toward(world, r, l)},
                           {"rx_L", world.nodes[l].rx_pattern},
                           {"rx_R", world.nodes[r].rx_pattern},
                           {"kbps_LR", std::lround(cur_lr)},
                           {"kbps_RL", std::lround(cur_rl)},
                           {"kbps", std::lround(cur_lr + cur_rl)}}},
                         {"omni_kbps", std::lround(omni)}});
        if (world.has_fading_key) {
            // What each combination carries on average under the world's
            // fading, shadowing and noise, and the best by that measure.
            double spread = sim_snr_spread_db(world);
            json expected = json::array();
            int best_e_k = 0;
            // The search is the same with another rate function, so the best combination here can
            // differ from the one without fading.
            double best_e = two_way_sums(
                l, r,
                [&](int i, int tx, int j, int rx) { return sim_expected_rate_kbps(world, i, tx, j, rx, spread); },
                expected, best_e_k);
            total_expected_best += best_e;
            pairs.back()["expected_sums_kbps"] = expected;
            pairs.back()["expected_best"] = {
                {"left", best_e_k % 4}, {"right", best_e_k / 4}, {"kbps", std::lround(best_e)}};
        }
        // The noise-free sum of the combination now in place, when both tx patterns are 0..3.
        int tl = sim_tx_toward(world, l, r);
        int tr = sim_tx_toward(world, r, l);
        // The index reverses the split of k: tl = 2 and tr = 1 read sums[6]. Only the transmit
        // patterns are looked at, so this differs from "kbps" when an end receives with another
        // pattern. Journal lines can set patterns outside 0..3, and those give null. It extends
        // the entry just pushed, so it must stay after the push.
        pairs.back()["current"]["sum_of_current_combination"] =
            tl >= 0 && tl < 4 && tr >= 0 && tr < 4 ? sums[tl + 4 * tr] : json(nullptr);
    }
    json nodes = json::object();
    for (size_t i = 0; i < count; ++i) {
        int ii = static_cast<int>(i);
        double best = -1.0;
        int best_p = 0;
        json scores = json::array();
        // Tries each receive pattern at this node while the neighbours keep their present transmit
        // patterns, and adds up what they deliver. With no neighbours all four scores are 0 and
        // rx_best is 0.
        for (int p = 0; p < 4; ++p) {
            double s = 0;
            for (int j : paired[i])
                s += sim_link_rate_kbps(world, j, sim_tx_toward(world, j, ii), ii, p);
            scores.push_back(std::lround(s));
            if (s > best) {
                best = s;
                best_p = p;
            }
        }
        json neighbours = json::array();
        for (int j : paired[i])
            neighbours.push_back(world.nodes[j].name);
        // Entries are keyed by node name, which works because the loader refuses repeated names.
        nodes[world.nodes[i].name] = {{"rx_best", best_p},
                                      {"rx_scores_kbps", scores},
                                      {"rx_current", world.nodes[i].rx_pattern},
                                      {"paired_with", neighbours}};
        if (world.has_fading_key) {
            // What the neighbours deliver on average under the fading, per
            // receive pattern: the measure the nodes' windows estimate.
            const double spread = sim_snr_spread_db(world);
            json expected = json::array();
            for (int p = 0; p < 4; ++p) {
                double s = 0;
                for (int j : paired[i])
                    s += sim_expected_rate_kbps(world, j, sim_tx_toward(world, j, ii), ii, p, spread);
                expected.push_back(std::lround(s));
            }
            nodes[world.nodes[i].name]["rx_expected_scores_kbps"] = expected;
        }
    }
    json out;
    out["pairs"] = pairs;
    out["nodes"] = nodes;
    // The best total adds up each pair's own optimum. One node may need different patterns in
    // different pairs, so this is an upper mark that a single setting of all nodes may not reach.
    out["total_kbps"] = {{"current", std::lround(total_current)},
                         {"best_per_pair", std::lround(total_best)},
                         {"all_omni", std::lround(total_omni)}};
    out["noise_db"] = world.noise_sigma_db;
    if (world.has_fading_key) {
        // Added after total_kbps is assigned, since that assignment would replace the whole
        // object.
        out["total_kbps"]["expected_best_per_pair"] = std::lround(total_expected_best);
        out["snr_spread_db"] = sim_snr_spread_db(world);
    }
    return out.dump(2) + "\n";
}
