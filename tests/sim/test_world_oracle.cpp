// The oracle: best combination per pair and best receive pattern per node.

#include <cmath>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "world.h"
#include "world_fixture.h"
#include "world_oracle.h"
#include "world_tools.h"

using json = nlohmann::json;

TEST(Oracle, BestCombinationIsTheLargestTwoWaySumWithTiesToTheLowerIndex)
{
    sim_world w;
    // The link a-c is hidden both ways, so of the three possible pairs only a-b and b-c remain.
    load(w, R"({"nodes": [{"name": "a", "x": 0, "heading": 30}, {"name": "b", "x": 9, "y": 3, "heading": 250},
                          {"name": "c", "x": 19, "heading": 100}],
               "links": [{"a": "a", "b": "c", "visibility": "none"}]})");
    json oracle = json::parse(sim_oracle_json(w));
    ASSERT_EQ(oracle["pairs"].size(), 2u);
    for (const auto &pair : oracle["pairs"]) {
        int l = sim_node_index(w, pair["left"]);
        int r = sim_node_index(w, pair["right"]);
        // Left is the end whose MAC, as the other end sees it, sorts first.
        EXPECT_LT(sim_mac_seen(w, r, l), sim_mac_seen(w, l, r));
        double best = -1;
        int best_k = -1;
        for (int k = 0; k < 16; ++k) {
            // k is the left pattern plus four times the right one: k = 6 means left 2, right 1.
            // Each end uses one pattern for both sending and receiving.
            double s = sim_link_rate_kbps(w, l, k % 4, r, k / 4) + sim_link_rate_kbps(w, r, k / 4, l, k % 4);
            EXPECT_EQ(pair["sums_kbps"][k].get<long>(), std::lround(s));
            // Strictly greater keeps the first of equal sums, which has the lower index; starting
            // from -1 lets even a zero sum win.
            if (s > best) {
                best = s;
                best_k = k;
            }
        }
        EXPECT_EQ(pair["best"]["left"].get<int>(), best_k % 4);
        EXPECT_EQ(pair["best"]["right"].get<int>(), best_k / 4);
        EXPECT_EQ(pair["omni_kbps"].get<long>(), pair["sums_kbps"][15].get<long>());
    }
    // b has two neighbours: its best receive pattern maximises what both send it.
    int b = sim_node_index(w, "b");
    // Node a now sends on 0 by default while c still sends on 3, hence the fixed patterns in the
    // sum below. The oracle is computed again because the parsed JSON is a snapshot.
    sim_apply_journal_line(w, 0, "cfg80211tool wifi2 set_sa_param 0 0 14 0");
    oracle = json::parse(sim_oracle_json(w));
    double best = -1;
    int best_p = -1;
    for (int p = 0; p < 4; ++p) {
        double s = sim_link_rate_kbps(w, 0, 0, b, p) + sim_link_rate_kbps(w, 2, 3, b, p);
        if (s > best) {
            best = s;
            best_p = p;
        }
    }
    EXPECT_EQ(oracle["nodes"]["b"]["rx_best"].get<int>(), best_p);
    EXPECT_EQ(oracle["nodes"]["b"]["paired_with"].size(), 2u);
    EXPECT_EQ(oracle["total_kbps"]["all_omni"].get<long>(),
              oracle["pairs"][0]["omni_kbps"].get<long>() + oracle["pairs"][1]["omni_kbps"].get<long>());
}

TEST(Oracle, OneWayLinkMakesNoPair)
{
    sim_world w;
    // Here a lists b but b does not list a, and a pair needs sight in both directions.
    load(w, R"({"nodes": [{"name": "a", "x": 0}, {"name": "b", "x": 8}],
               "links": [{"a": "a", "b": "b", "visibility": "a->b"}]})");
    json oracle = json::parse(sim_oracle_json(w));
    EXPECT_TRUE(oracle["pairs"].empty());
    EXPECT_TRUE(oracle["nodes"]["a"]["paired_with"].empty());
}
