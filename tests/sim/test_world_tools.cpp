// The Wi-Fi tools' journal lines applied to a node's radio state.

#include <gtest/gtest.h>
#include <string>

#include "world.h"
#include "world_fixture.h"
#include "world_tools.h"

TEST(Journal, EachToolLineChangesTheRadioAsItsCommandSays)
{
    sim_world w;
    load(w, FACING);
    // The lines run in order on one node, so their effects add up. A result of 1 means applied, 0
    // accepted without touching the radio, and -1 refused.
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
    const sim_node &n = w.nodes[0];
    EXPECT_EQ(n.rx_pattern, 1);
    EXPECT_EQ(n.tx_default, 2);
    // The two hex words carry the MAC: 0x100020A ends in its first two bytes, 02:0a, and
    // 0x00000222 holds the other four, 00:00:02:22.
    ASSERT_EQ(n.tx_peer.count(MAC2), 1u); // upper-case digits folded
    EXPECT_EQ(n.tx_peer.at(MAC2), 0);
    EXPECT_EQ(n.mesh_mark.at(MAC2), 1);
    EXPECT_EQ(n.parallel_mode_writes, 1);
    EXPECT_EQ(n.parallel_mode_channel, 37);
    // Some refused lines repeat the accepted "13 1", so rx_pattern alone would not show one being
    // applied; the count does.
    ASSERT_EQ(n.history.size(), 3u); // pattern commands only, in order
    EXPECT_EQ(n.history[0].code, 13);
    EXPECT_EQ(n.history[1].value, 2);
    EXPECT_EQ(n.history[2].mac, MAC2);
    EXPECT_LE(n.history[0].t, n.history[2].t);
    EXPECT_EQ(sim_tx_toward(w, 0, 1), 0); // per-peer pattern wins over the default
    EXPECT_EQ(sim_tx_toward(w, 0, 2), 2);
}

TEST(Journal, LinesOfAFailingToolAreNotApplied)
{
    sim_world w;
    load(w, FACING);
    // An entry under a node's fail directory makes the tool of that name fail on that node.
    w.files["/n1/fail/cfg80211tool"] = "";
    // One whole line and the start of another: the fragment waits until a later append brings its
    // newline.
    sim_journal_append(w, 0, "cfg80211tool wifi2 set_sa_param 0 0 13 0\nathdiag --wifi=2 --set ");
    EXPECT_EQ(w.nodes[0].rx_pattern, 3);
    EXPECT_EQ(w.nodes[0].journal_failed, 1);
    EXPECT_EQ(w.nodes[0].journal_lines, 1); // the second line is not complete yet
    sim_journal_append(w, 0, "--address=0x00A8F028 --value=0x03000000\n");
    EXPECT_EQ(w.nodes[0].parallel_mode_writes, 1);
    // The failed line stays in the journal text; only its effect on the radio is dropped.
    EXPECT_EQ(w.nodes[0].journal, "cfg80211tool wifi2 set_sa_param 0 0 13 0\n"
                                  "athdiag --wifi=2 --set --address=0x00A8F028 --value=0x03000000\n");
}
