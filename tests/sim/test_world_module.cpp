// The kernel module stand-in: statistics windows, the rates they report,
// and the mesh lists and client lists each node's files show.

#include <cmath>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <vector>

#include "world.h"
#include "world_control.h"
#include "world_fixture.h"
#include "world_load.h"
#include "world_module.h"
#include "world_tools.h"

TEST(Statistics, OnlyLinksWithTrafficInTheWindowAreReported)
{
    sim_world w;
    load(w, FACING);
    // No request, traffic flows: nothing is collected.
    w.pending_frames[0][1] = 500;
    sim_tick(w);
    sim_stats_request(w, 0, "2,3,00:00:00:00:00:00");
    EXPECT_EQ(w.nodes[0].mesh_stats, "");
    // Window open, but no traffic: no line.
    sim_stats_request(w, 0, std::string("1,3,") + MAC2);
    sim_tick(w);
    sim_stats_request(w, 0, "2,3,00:00:00:00:00:00");
    EXPECT_EQ(w.nodes[0].mesh_stats, "");
    // Window open and traffic: one line in the module's format.
    std::string text = measure(w, 0, 1, 5000, 50);
    stats_line s;
    ASSERT_EQ(parse_stats(text, s), 7) << text;
    EXPECT_EQ(s.mac, MAC2);
    EXPECT_EQ(s.radio, 2);
    EXPECT_EQ(s.pattern, 3u);
    EXPECT_EQ(s.frames, 5000);
    EXPECT_EQ(s.feedback, (5000 + 63) / 64);
    EXPECT_EQ(s.avg_ma, static_cast<int>(std::lround(sim_link_rate_kbps(w, 0, 3, 1, 3))));
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(w.nodes[0].stats_starts, 2);
    EXPECT_EQ(w.nodes[0].stats_stops, 3);
    // Traffic the other way (n2 -> n1) does not make n1's line.
    sim_stats_request(w, 0, std::string("1,3,") + MAC2);
    w.pending_frames[1][0] = 500;
    sim_tick(w);
    sim_stats_request(w, 0, "2,3,00:00:00:00:00:00");
    EXPECT_EQ(w.nodes[0].mesh_stats, "");
}

TEST(Statistics, RateFollowsTheTxPatternOfTheSenderAndTheRxPatternOfThePeer)
{
    sim_world w;
    load(w, FACING);
    stats_line omni;
    ASSERT_EQ(parse_stats(measure(w, 0, 1, 1000, 10), omni), 7);
    // n1 sector 0 toward n2, n2 sector 0 toward n1: the best this link can do.
    sim_apply_journal_line(w, 0, "cfg80211tool wifi2 set_sa_param 0x100020a 0x00000222 15 0");
    sim_apply_journal_line(w, 1, "cfg80211tool wifi2 set_sa_param 0 0 13 0");
    stats_line aimed;
    ASSERT_EQ(parse_stats(measure(w, 0, 1, 1000, 10), aimed), 7);
    EXPECT_EQ(aimed.pattern, 0u);
    // n2 now receives with its back to n1.
    sim_apply_journal_line(w, 1, "cfg80211tool wifi2 set_sa_param 0 0 13 1");
    stats_line away;
    ASSERT_EQ(parse_stats(measure(w, 0, 1, 1000, 10), away), 7);
    EXPECT_GT(aimed.avg_ma, omni.avg_ma);
    EXPECT_GT(omni.avg_ma, away.avg_ma);
    // A cut link carries no samples: no line at all.
    std::string error;
    ASSERT_EQ(sim_control(w, "cut n1 n2", error), 0);
    EXPECT_EQ(measure(w, 0, 1, 1000, 10), "");
}

TEST(Statistics, NoiseSpreadsSamplesButTheSeedRepeatsThem)
{
    auto run = [](uint64_t seed) {
        sim_world w;
        std::string text = FACING;
        text.replace(text.find("\"seed\": 3"), 9, "\"seed\": " + std::to_string(seed));
        text.replace(text.find("\"noise_db\": 0"), 13, "\"noise_db\": 6");
        std::string error;
        EXPECT_EQ(sim_world_load(w, text, error), 0);
        std::vector<int> rates;
        for (int i = 0; i < 5; ++i) {
            stats_line s;
            parse_stats(measure(w, 0, 1, 100, 1), s);
            rates.push_back(s.avg_ma);
        }
        return rates;
    };
    std::vector<int> a = run(11);
    EXPECT_EQ(a, run(11));
    EXPECT_NE(a, run(12));
    EXPECT_NE(std::set<int>(a.begin(), a.end()).size(), 1u);
}

TEST(Visibility, OverridesShapeMeshListsAndClients)
{
    sim_world w;
    load(w, SPREAD);
    auto sees = [&](int i, int j) { return sim_sees(w, i, j); };
    EXPECT_TRUE(sees(1, 0));  // "a->b" given as b, a: b lists a
    EXPECT_FALSE(sees(0, 1));
    EXPECT_FALSE(sees(0, 2));
    EXPECT_TRUE(sees(1, 2));  // automatic, close enough
    EXPECT_FALSE(sees(0, 3)); // automatic, too far
    EXPECT_EQ(sim_mesh_list_text(w, 1), sim_mac_seen(w, 1, 0) + ",2,3\n" + sim_mac_seen(w, 1, 2) + ",2,3\n");
    EXPECT_EQ(sim_mesh_list_text(w, 0), "");
    std::string clients = sim_clients_text(w, 1);
    EXPECT_NE(clients.find("node " + sim_mac_seen(w, 1, 0) + " mesh\n"), std::string::npos);
    EXPECT_EQ(clients.find("node " + sim_mac_seen(w, 1, 3)), std::string::npos);
}
