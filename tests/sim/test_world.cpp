// The simulated world without FUSE or processes: radio model, journal
// application, statistics windows, oracle and control commands.
#include <cmath>
#include <cstdio>
#include <gtest/gtest.h>
#include <set>
#include <nlohmann/json.hpp>

#include "radio.h"
#include "world.h"

using json = nlohmann::json;

namespace {

// Two nodes facing each other 10 m apart: n1's sector 0 points at n2, n2's sector 0 at n1.
const char *FACING = R"({"seed": 3, "noise_db": 0,
  "nodes": [{"name": "n1", "x": 0, "y": 0, "heading": 0, "ip": "127.0.0.11"},
            {"name": "n2", "x": 10, "y": 0, "heading": 180, "ip": "127.0.0.12"},
            {"name": "far", "x": 200, "y": 0, "heading": 0, "ip": "127.0.0.13"}]})";

// The address under which n1 knows n2 in FACING. The journal lines below write it as 0x100020a
// 0x00000222: the low half of the first word is 02:0a, the second word 00:00:02:22.
const char *MAC2 = "02:0a:00:00:02:22";

// A failed ASSERT leaves only this function, not the test that called it, and needs it to return
// void.
void load(sim_world &w, const char *text)
{
    std::string error;
    ASSERT_EQ(sim_world_load(w, text, error), 0) << error;
}

// Runs one measurement window of `from` toward `to` with `frames` datagrams
// spread over `ticks` ticks, and returns from's mesh_stats text.
std::string measure(sim_world &w, int from, int to, long frames, int ticks)
{
    // The request names the peer by the address `from` sees it under, which is also the one its
    // statistics line reports.
    std::string peer = sim_mac_seen(w, from, to);
    sim_stats_request(w, from, "1,0," + peer);
    for (int t = 0; t < ticks; ++t) {
        // Integer division drops a remainder, so pick `frames` as a multiple of `ticks`: 5000 over
        // 50 adds 100 a tick and the line counts exactly 5000.
        w.pending_frames[from][to] += frames / ticks;
        sim_tick(w);
    }
    // The text is read after this stop request; a request starting with 1 opens the window and one
    // starting with 2 closes it.
    sim_stats_request(w, from, "2,0,00:00:00:00:00:00");
    return w.nodes[from].mesh_stats;
}

// One parsed mesh_stats line, with the fields in the order the text has them. The zero defaults
// remain where parsing stops early.
struct stats_line {
    std::string mac;
    int radio = 0;
    unsigned pattern = 0;
    int avg = 0;
    int frames = 0;
    int feedback = 0;
    int avg_ma = 0;
};

// Returns sscanf's count, so 7 means a whole line. An empty text gives EOF, and `mac`, preset to
// an empty string, is still valid to copy.
int parse_stats(const std::string &text, stats_line &out)
{
    // 17 characters of address and the terminator; the %17 width below must stay one less than
    // this size.
    char mac[18] = "";
    int n = sscanf(text.c_str(), "%17[^,],%d,0x%x,%d,%d,%d,%d", mac, &out.radio, &out.pattern, &out.avg,
                   &out.frames, &out.feedback, &out.avg_ma);
    out.mac = mac;
    return n;
}

} // namespace

TEST(RadioModel, GainOfEachPattern)
{
    radio_params p;
    struct {
        int pattern;
        double heading;
        double bearing;
        double expected;
    } cases[] = {
        {0, 0, 0, 8.0},      // boresight
        {1, 0, 120, 8.0},    // sector 1 points 120 degrees further
        {2, 0, 240, 8.0},
        {2, 90, 330, 8.0},   // heading turns every sector
        {0, 0, 180, -7.0},   // back lobe: 15 dB below the peak
        {1, 0, 300, -7.0},
        {3, 0, 0, 2.0},      // omni everywhere
        {3, 45, 200, 2.0},
    };
    // Row four: sector 2 lies 240 degrees on from a heading of 90, so its boresight is at 330 and
    // the full 8 dBi is expected there.
    for (const auto &c : cases)
        EXPECT_NEAR(radio_gain_dbi(p, c.pattern, c.heading, c.bearing), c.expected, 1e-9)
            << "pattern " << c.pattern << " bearing " << c.bearing;
    // Gain falls off monotonically away from boresight until the floor.
    double last = 100;
    for (int off = 0; off <= 180; off += 10) {
        double g = radio_gain_dbi(p, 0, 0, off);
        // Not strictly less, because neighbouring angles share one value once the floor is
        // reached.
        EXPECT_LE(g, last);
        last = g;
    }
}

TEST(RadioModel, LossGrowsWithDistanceAndWallsAndRateWithSnr)
{
    radio_params p;
    double last = 0;
    // Growth must be strict at every metre, and starting from 0 also requires a positive loss at 1
    // m.
    for (double d = 1; d <= 60; d += 1) {
        double loss = radio_path_loss_db(p, d, 0, 0);
        EXPECT_GT(loss, last) << d;
        last = loss;
    }
    // Both losses are taken at 12 m, so the distance part cancels and only the two walls remain.
    EXPECT_NEAR(radio_path_loss_db(p, 12, 2, 0) - radio_path_loss_db(p, 12, 0, 0), 2 * p.wall_loss_db, 1e-9);
    EXPECT_NEAR(radio_noise_floor_dbm(p), -81.95, 0.01);

    double last_rate = -1;
    for (double snr = -5; snr <= 50; snr += 0.5) {
        double rate = radio_throughput_kbps(p, snr);
        // Equal neighbours are allowed: the rate climbs in steps, and several 0.5 dB increments
        // can fall within one of them.
        EXPECT_GE(rate, last_rate) << snr;
        last_rate = rate;
    }
    // Below 4 dB there is no rate at all; at exactly 4.0 the lowest one applies, 144.1 * 750 =
    // 108075 kbit/s.
    EXPECT_EQ(radio_throughput_kbps(p, 3.9), 0.0);
    EXPECT_NEAR(radio_throughput_kbps(p, 4.0), 144.1 * 750, 1e-6);
    EXPECT_NEAR(radio_throughput_kbps(p, 60), 2882.4 * 750, 1e-6);
    EXPECT_EQ(radio_mcs_for_snr(39.9), 12);
    // A threshold belongs to the higher step: 39.9 still gives 12, 40.0 already 13.
    EXPECT_EQ(radio_mcs_for_snr(40.0), 13);
}

TEST(WorldLoad, RefusesBadWorlds)
{
    // Each text breaks one rule: not JSON, no nodes, a repeated name, a slash in a name, a
    // malformed address, a link to an unknown node, an unknown visibility word, and ath23 named on
    // a node with no role set.
    const char *cases[] = {
        "not json",
        R"({"nodes": []})",
        R"({"nodes": [{"name": "a"}, {"name": "a"}]})",
        R"({"nodes": [{"name": "a/b"}]})",
        R"({"nodes": [{"name": "a", "ifaces": {"ath22": "zz:00:00:00:00:01"}}]})",
        R"({"nodes": [{"name": "a"}, {"name": "b"}], "links": [{"a": "a", "b": "c"}]})",
        R"({"nodes": [{"name": "a"}, {"name": "b"}], "links": [{"a": "a", "b": "b", "visibility": "some"}]})",
        R"({"nodes": [{"name": "a"}, {"name": "b"}], "links": [{"a": "a", "b": "b", "iface_a": "ath23"}]})",
    };
    for (const char *c : cases) {
        // A fresh world and error text per case, so that a message left by an earlier case cannot
        // satisfy the check.
        sim_world w;
        std::string error;
        EXPECT_EQ(sim_world_load(w, c, error), -1) << c;
        EXPECT_FALSE(error.empty()) << c;
    }
}

TEST(WorldLoad, Role1NodeGetsTheInterfaceItsUciOptionSelects)
{
    sim_world w;
    load(w, R"({"nodes": [{"name": "a", "role": 1, "uci_backhaul_mld": "ath2"},
                           {"name": "b", "role": 1}]})");
    EXPECT_EQ(w.nodes[0].ifaces.count("ath2"), 1u);
    EXPECT_EQ(w.nodes[1].ifaces.count("ath23"), 1u);
    EXPECT_EQ(w.nodes[1].ifaces.count("ath2"), 1u); // the radio interface exists on every node
    // On b, the radio's own interface and the one its role adds must have different addresses.
    EXPECT_NE(w.nodes[1].ifaces["ath2"], w.nodes[1].ifaces["ath23"]);
    EXPECT_EQ(w.nodes[0].ifaces.count("ath22"), 1u);
    EXPECT_EQ(sim_node_file(w, 0, "uci/repacd.MAPConfig.BackhaulMld"), "ath2\n");
    // An option that is not set has no file at all, rather than an empty one.
    EXPECT_FALSE(sim_node_file_exists(w, 1, "uci/repacd.MAPConfig.BackhaulMld"));
    EXPECT_EQ(sim_node_file(w, 0, "iw/ath2"), w.nodes[0].ifaces["ath2"] + "\n");
}

// A line returns 1 when it changes the radio, 0 when it is a known query that changes nothing, and
// -1 when it is refused. All cases run on one world, so the checks after the loop also show that
// refused lines left no trace.
TEST(Journal, EachToolLineChangesTheRadioAsItsCommandSays)
{
    sim_world w;
    load(w, FACING);
    struct {
        const char *line;
        int result;
    } cases[] = {
        {"cfg80211tool wifi2 set_sa_param 0 0 13 1", 1},
        {"cfg80211tool wifi2 set_sa_param 0 0 14 2", 1},
        {"cfg80211tool wifi2 set_sa_param 0x100020A 0x00000222 15 0", 1},
        {"cfg80211tool wifi2 set_sa_param 0x100020a 0x00000222 27 1", 1},
        {"athdiag --wifi=2 --set --address=0x00A8F028 --value=0x03000000", 1},
        {"iw dev ath2 info", 0},
        {"uci get repacd.MAPConfig.BackhaulMld", 0},
        {"cfg80211tool wifi2 set_sa_param 0 0 13", -1},
        {"cfg80211tool wifi2 set_sa_param 0 0 13 x", -1},
        {"cfg80211tool wifi2 set_sa_param 0x100zz0a 0x00000222 15 1", -1},
        {"cfg80211tool wifi2 set_sa_param 1 0 13 1", -1},
        {"cfg80211tool wifi0 set_sa_param 0 0 13 1", -1},
        {"athdiag --wifi=2 --set --address=0x0 --value=0x03000000", -1},
        {"", -1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(sim_apply_journal_line(w, 0, c.line), c.result) << c.line;
    // As the fields show, code 13 sets the receive pattern, 14 the default transmit pattern, 15
    // the pattern toward one peer and 27 the peer's mesh mark.
    const sim_node &n = w.nodes[0];
    EXPECT_EQ(n.rx_pattern, 1);
    EXPECT_EQ(n.tx_default, 2);
    // ASSERT rather than EXPECT, since at() below throws when the key is absent.
    ASSERT_EQ(n.tx_peer.count(MAC2), 1u); // upper-case digits folded
    EXPECT_EQ(n.tx_peer.at(MAC2), 0);
    EXPECT_EQ(n.mesh_mark.at(MAC2), 1);
    EXPECT_EQ(n.parallel_mode_writes, 1);
    EXPECT_EQ(n.parallel_mode_channel, 37);
    // Codes 13, 14 and 15 each leave an entry; code 27 and the athdiag write do not.
    ASSERT_EQ(n.history.size(), 3u); // pattern commands only, in order
    EXPECT_EQ(n.history[0].code, 13);
    EXPECT_EQ(n.history[1].value, 2);
    EXPECT_EQ(n.history[2].mac, MAC2);
    // Times may be equal, because the lines are applied within a very short span.
    EXPECT_LE(n.history[0].t, n.history[2].t);
    EXPECT_EQ(sim_tx_toward(w, 0, 1), 0); // per-peer pattern wins over the default
    // n1 has no pattern of its own for the third node, so the default of 2 applies.
    EXPECT_EQ(sim_tx_toward(w, 0, 2), 2);
}

TEST(Journal, LinesOfAFailingToolAreNotApplied)
{
    sim_world w;
    load(w, FACING);
    w.files["/n1/fail/cfg80211tool"] = "";
    // The chunk ends in the middle of a line; the unfinished part has to wait for the next append.
    sim_journal_append(w, 0, "cfg80211tool wifi2 set_sa_param 0 0 13 0\nathdiag --wifi=2 --set ");
    // Still the omni pattern a node starts with: the failing tool's line asked for 0.
    EXPECT_EQ(w.nodes[0].rx_pattern, 3);
    EXPECT_EQ(w.nodes[0].journal_failed, 1);
    EXPECT_EQ(w.nodes[0].journal_lines, 1); // the second line is not complete yet
    sim_journal_append(w, 0, "--address=0x00A8F028 --value=0x03000000\n");
    EXPECT_EQ(w.nodes[0].parallel_mode_writes, 1);
    // The journal text keeps the failed line too, and the two pieces of the second line are joined
    // without a break.
    EXPECT_EQ(w.nodes[0].journal, "cfg80211tool wifi2 set_sa_param 0 0 13 0\n"
                                  "athdiag --wifi=2 --set --address=0x00A8F028 --value=0x03000000\n");
}

TEST(Statistics, OnlyLinksWithTrafficInTheWindowAreReported)
{
    sim_world w;
    load(w, FACING);
    // No request, traffic flows: nothing is collected.
    w.pending_frames[0][1] = 500;
    sim_tick(w);
    // A stop without a start is accepted; it is counted in stats_stops below and yields an empty
    // text.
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
    // One feedback per 64 frames, rounded up: 5000 / 64 is 78.1, so 79.
    EXPECT_EQ(s.feedback, (5000 + 63) / 64);
    // With noise_db 0 every sample equals the link's computed rate, here with both ends still on
    // pattern 3.
    EXPECT_EQ(s.avg_ma, static_cast<int>(std::lround(sim_link_rate_kbps(w, 0, 3, 1, 3))));
    EXPECT_EQ(text.back(), '\n');
    // Starts are the empty window and the one in measure(); stops are those two and the unmatched
    // one at the top.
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
    // Taken before any pattern is set, so both ends are omni.
    ASSERT_EQ(parse_stats(measure(w, 0, 1, 1000, 10), omni), 7);
    // n1 sector 0 toward n2, n2 sector 0 toward n1: the best this link can do.
    sim_apply_journal_line(w, 0, "cfg80211tool wifi2 set_sa_param 0x100020a 0x00000222 15 0");
    // Only n2's own receive setting changes here; n1's transmit pattern was set by the line
    // before.
    sim_apply_journal_line(w, 1, "cfg80211tool wifi2 set_sa_param 0 0 13 0");
    stats_line aimed;
    ASSERT_EQ(parse_stats(measure(w, 0, 1, 1000, 10), aimed), 7);
    EXPECT_EQ(aimed.pattern, 0u);
    // n2 now receives with its back to n1.
    sim_apply_journal_line(w, 1, "cfg80211tool wifi2 set_sa_param 0 0 13 1");
    stats_line away;
    ASSERT_EQ(parse_stats(measure(w, 0, 1, 1000, 10), away), 7);
    // Aimed at both ends the gains add up to 8 + 8 dBi, against 2 + 2 for omni.
    EXPECT_GT(aimed.avg_ma, omni.avg_ma);
    EXPECT_GT(omni.avg_ma, away.avg_ma);
    // A cut link carries no samples: no line at all.
    std::string error;
    ASSERT_EQ(sim_control(w, "cut n1 n2", error), 0);
    EXPECT_EQ(measure(w, 0, 1, 1000, 10), "");
}

TEST(Statistics, NoiseSpreadsSamplesButTheSeedRepeatsThem)
{
    // Builds a world of its own on each call, so two calls with one seed start from the same
    // state. The lengths 9 and 13 are those of the replaced texts and must change with them.
    auto run = [](uint64_t seed) {
        sim_world w;
        std::string text = FACING;
        text.replace(text.find("\"seed\": 3"), 9, "\"seed\": " + std::to_string(seed));
        text.replace(text.find("\"noise_db\": 0"), 13, "\"noise_db\": 6");
        std::string error;
        // EXPECT, because ASSERT cannot be used in a lambda that returns a value.
        EXPECT_EQ(sim_world_load(w, text, error), 0);
        std::vector<int> rates;
        // The five windows share one world, so the noise sequence moves on from window to window.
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
    // The set would shrink to one element if noise left every window at the same rate.
    EXPECT_NE(std::set<int>(a.begin(), a.end()).size(), 1u);
}

TEST(Visibility, OverridesAndCutsShapeMeshListsAndClients)
{
    sim_world w;
    load(w, R"({"nodes": [{"name": "a", "x": 0}, {"name": "b", "x": 8}, {"name": "c", "x": 16},
                          {"name": "d", "x": 400}],
               "links": [{"a": "b", "b": "a", "visibility": "a->b"}, {"a": "a", "b": "c", "visibility": "none"}]})");
    auto sees = [&](int i, int j) { return sim_sees(w, i, j); };
    EXPECT_TRUE(sees(1, 0));  // "a->b" given as b, a: b lists a
    EXPECT_FALSE(sees(0, 1));
    EXPECT_FALSE(sees(0, 2));
    EXPECT_TRUE(sees(1, 2));  // automatic, close enough
    EXPECT_FALSE(sees(0, 3)); // automatic, too far
    // Visible neighbours are listed in node order; d is too far away and has no line.
    EXPECT_EQ(sim_mesh_list_text(w, 1), sim_mac_seen(w, 1, 0) + ",2,3\n" + sim_mac_seen(w, 1, 2) + ",2,3\n");
    EXPECT_EQ(sim_mesh_list_text(w, 0), "");
    std::string clients = sim_clients_text(w, 1);
    EXPECT_NE(clients.find("node " + sim_mac_seen(w, 1, 0) + " mesh\n"), std::string::npos);
    // The search leaves out the word after the address, so d must not appear in any role.
    EXPECT_EQ(clients.find("node " + sim_mac_seen(w, 1, 3)), std::string::npos);

    std::string error;
    // A cut works in both directions, and the order of the names does not matter: the restore
    // below swaps them.
    EXPECT_EQ(sim_control(w, "cut c b", error), 0);
    EXPECT_FALSE(sees(1, 2));
    EXPECT_FALSE(sees(2, 1));
    EXPECT_EQ(sim_control(w, "restore b c", error), 0);
    EXPECT_TRUE(sees(2, 1));
    // In "a->b" the letters stand for the first and second node named, not for nodes called a and
    // b; here c is the first.
    EXPECT_EQ(sim_control(w, "visibility c b a->b", error), 0); // c lists b only
    EXPECT_TRUE(sees(2, 1));
    EXPECT_FALSE(sees(1, 2));
    // In turn: a missing name, an unknown node, a negative and a non-numeric noise, an unknown
    // visibility, a wall count out of range, and an unknown command.
    for (const char *bad : {"cut a", "cut a zz", "noise -1", "noise x", "visibility a b sideways", "walls a b 9999", "dance"})
        EXPECT_EQ(sim_control(w, bad, error), -1) << bad;
    EXPECT_EQ(sim_control(w, "noise 2.5", error), 0);
    EXPECT_EQ(w.noise_sigma_db, 2.5);
}

TEST(Oracle, BestCombinationIsTheLargestTwoWaySumWithTiesToTheLowerIndex)
{
    sim_world w;
    load(w, R"({"nodes": [{"name": "a", "x": 0, "heading": 30}, {"name": "b", "x": 9, "y": 3, "heading": 250},
                          {"name": "c", "x": 19, "heading": 100}],
               "links": [{"a": "a", "b": "c", "visibility": "none"}]})");
    json oracle = json::parse(sim_oracle_json(w));
    // Three nodes could form three pairs; the link from a to c is set to none.
    ASSERT_EQ(oracle["pairs"].size(), 2u);
    for (const auto &pair : oracle["pairs"]) {
        int l = sim_node_index(w, pair["left"]);
        int r = sim_node_index(w, pair["right"]);
        // The left end of a pair is the one whose address, as the other end sees it, sorts first.
        EXPECT_LT(sim_mac_seen(w, r, l), sim_mac_seen(w, l, r));
        double best = -1;
        int best_k = -1;
        // Combination k stands for left pattern k % 4 and right pattern k / 4: k = 6 is left 2,
        // right 1, and k = 15 is omni at both ends.
        for (int k = 0; k < 16; ++k) {
            double s = sim_link_rate_kbps(w, l, k % 4, r, k / 4) + sim_link_rate_kbps(w, r, k / 4, l, k % 4);
            EXPECT_EQ(pair["sums_kbps"][k].get<long>(), std::lround(s));
            // Strictly greater, so that of equal sums the lowest k stays, as the oracle must do.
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
    // Moves a off omni, so that b's two senders use different patterns: a sends with 0, c still
    // with 3. These are the fixed patterns in the sum below.
    sim_apply_journal_line(w, 0, "cfg80211tool wifi2 set_sa_param 0 0 14 0");
    // The earlier JSON is a snapshot and has to be produced again after the change.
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
    // The total adds the pairs' already rounded figures, so it matches exactly.
    EXPECT_EQ(oracle["total_kbps"]["all_omni"].get<long>(),
              oracle["pairs"][0]["omni_kbps"].get<long>() + oracle["pairs"][1]["omni_kbps"].get<long>());
}

TEST(Oracle, OneWayLinkMakesNoPair)
{
    sim_world w;
    load(w, R"({"nodes": [{"name": "a", "x": 0}, {"name": "b", "x": 8}],
               "links": [{"a": "a", "b": "b", "visibility": "a->b"}]})");
    json oracle = json::parse(sim_oracle_json(w));
    // A pair needs both ends to see each other, since its figure sums both directions; here only a
    // lists b.
    EXPECT_TRUE(oracle["pairs"].empty());
    EXPECT_TRUE(oracle["nodes"]["a"]["paired_with"].empty());
}
