// The coordinator's named node operations against scripted slaves: the
// request frame each one sends and how replies become records.
#include <cstdlib>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <string>

#include "capture.h"
#include "fake_slave.h"
#include "orvik_commander.h"
#include "orvik_node_budget.h"
#include "orvik_utils.h"

namespace {

// Runs the coordinator's node operations against a scripted slave on a loopback address and checks
// both directions: the request frame that goes out and what the reply leaves in the records. The
// fixture holds one node, one pair and the pair's statistics table, which the operations read and
// fill. Tests script the replies before the call, then look at the return value, the records and
// the captured log. Other tests use an address without a route or leave out a record, to see the
// operation fail without a reply.
constexpr const char *SLAVE_IP = "127.0.0.2";
// No route there from the test's namespace: connects fail at once.
constexpr const char *DEAD_IP = "198.18.0.9";
constexpr const char *MAC_L = "02:00:00:00:00:0a";
constexpr const char *MAC_R = "02:00:00:00:00:0b";

// Neighbours added by a reply are heap records linked into the node, so the fixture has to free
// them. The rest lives inside the fixture and is new for each test.
class CommanderOps : public ::testing::Test {
  protected:
    void SetUp() override
    {
        log_init(LOG_NOTICE);
        ASSERT_TRUE(slave.listening());
        // The list head has to point to itself before a reply is stored or TearDown walks the
        // list.
        INIT_SA_LIST_HEAD(&node.neighbours);
        std::strcpy(node.ip, SLAVE_IP);
        std::strcpy(node.mac, MAC_L);
        // The table member has no initialiser, so without this the checks for untouched rows would
        // read indeterminate values.
        std::memset(table, 0, sizeof table);
        pair.txcs = table;
        std::strcpy(pair.mac_L, MAC_L);
        std::strcpy(pair.mac_R, MAC_R);
        // A marker that none of the scripted replies carries: a pair still at 7 afterwards had no
        // radio stored, while an accepted line changes it to 2.
        pair.radio_id = 7;
    }
    void TearDown() override
    {
        // The safe form of the walk fetches the next link before the body runs, which is needed
        // because the body frees the current entry.
        SA_LIST_FOR_EACH_SAFE(n, &node.neighbours, struct neighbour, list)
        {
            sa_list_del(&n->list);
            free(n);
        }
    }

    FakeSlave slave {SLAVE_IP};
    char frame[ORVIK_COMMAND_FRAME_LEN] = {};
    struct ath node {};
    struct txcs table[ORVIK_TXCS_ENTRIES];
    struct mesh_pair pair {};
};

TEST_F(CommanderOps, EachOperationSendsItsRequest)
{
    char client_reply[ORVIK_REPLY_BUFFER_LEN] = {};
    struct Case {
        const char *expected;
        std::function<int()> call;
    } cases[] = {
        {"0,-1,127.0.0.1 02:00:00:00:00:0b\n", [&] { return orvik_send_ath_mac(frame, &node, MAC_R); }},
        {"1,-1,127.0.0.1 00:00:00:00:00:00\n", [&] { return orvik_get_mesh_list(frame, &node); }},
        {"2,1,1.8.0.2 02:00:00:00:00:0b\n",
         [&] { return orvik_set_pattern_with_fallback(frame, SLAVE_IP, MAC_R, 1, 2, 8); }},
        {"2,3,127.0.0.1 02:00:00:00:00:0b\n", [&] { return orvik_set_pattern(frame, SLAVE_IP, MAC_R, 3); }},
        {"4,-1,127.0.0.1 02:00:00:00:00:0b\n", [&] { return orvik_start_dump(frame, SLAVE_IP, MAC_R); }},
        {"5,-1,127.0.0.1 00:00:00:00:00:00\n",
         [&] { return orvik_stop_training(frame, &pair, MAC_R, MAC_L, SLAVE_IP); }},
        {"6,-1,127.0.0.1 02:00:00:00:00:0a\n",
         [&] { return orvik_start_mesh_optimization(frame, &node, node.mac); }},
        {"8,-1,127.0.0.3 00:00:00:00:00:00\n", [&] { return orvik_start_training(frame, SLAVE_IP, "127.0.0.3"); }},
        {"9,-1,127.0.0.1 00:00:00:00:00:00\n",
         [&] { return orvik_get_module_client_list(frame, &node, client_reply); }},
        {"10,0,127.0.0.1 02:00:00:00:00:0b\n", [&] { return orvik_set_pattern_tx(frame, SLAVE_IP, MAC_R, 0); }},
        {"11,2,127.0.0.1 00:00:00:00:00:00\n", [&] { return orvik_set_pattern_rx(frame, SLAVE_IP, 2); }},
    };
    for (const Case &c : cases) {
        slave.clear_requests();
        EXPECT_EQ(c.call(), 0) << c.expected;
        auto requests = slave.requests();
        // Fatal on purpose: with an empty list the next two lines would index past its end.
        ASSERT_EQ(requests.size(), 1u) << c.expected;
        EXPECT_EQ(requests[0].text, c.expected);
        // The frame goes out at its full fixed length, however short the text in it is.
        EXPECT_EQ(requests[0].bytes, ORVIK_COMMAND_FRAME_LEN);
    }
}

TEST_F(CommanderOps, UnreachableSlaveFailsEveryOperationAfterOneConnect)
{
    // Some operations take the address from the node record and others as an argument, so both
    // have to lead to the dead address.
    std::strcpy(node.ip, DEAD_IP);
    char client_reply[ORVIK_REPLY_BUFFER_LEN] = {};
    std::function<int()> calls[] = {
        [&] { return orvik_send_ath_mac(frame, &node, MAC_R); },
        [&] { return orvik_get_mesh_list(frame, &node); },
        [&] { return orvik_set_pattern_with_fallback(frame, DEAD_IP, MAC_R, 1, 2, 8); },
        [&] { return orvik_set_pattern(frame, DEAD_IP, MAC_R, 3); },
        [&] { return orvik_start_dump(frame, DEAD_IP, MAC_R); },
        [&] { return orvik_stop_training(frame, &pair, MAC_R, MAC_L, DEAD_IP); },
        [&] { return orvik_start_mesh_optimization(frame, &node, node.mac); },
        [&] { return orvik_start_training(frame, DEAD_IP, SLAVE_IP); },
        [&] { return orvik_get_module_client_list(frame, &node, client_reply); },
        [&] { return orvik_set_pattern_tx(frame, DEAD_IP, MAC_R, 0); },
        [&] { return orvik_set_pattern_rx(frame, DEAD_IP, 2); },
    };
    for (auto &call : calls) {
        orvik_node_budget_new_pass(); // each in a pass of its own: the node is not skipped yet
        StdoutCapture capture;
        EXPECT_EQ(call(), -1);
        std::string out = capture.finish();
        // Exactly one line means the connect is not repeated within a call, unlike a request the
        // slave answers with a refusal.
        EXPECT_EQ(count_occurrences(out, "Connection Failed\n"), 1) << out;
    }
}

TEST_F(CommanderOps, MissingRecordsAreRefusedWithoutSending)
{
    // Zero-initialised, so its table pointer is null. It passes the check for a missing pair and
    // reaches the check for a missing table.
    struct mesh_pair no_table {};
    struct Case {
        const char *message;
        std::function<int()> call;
    } cases[] = {
        {"NULL pointer exception for ath\n", [&] { return orvik_send_ath_mac(frame, nullptr, MAC_R); }},
        {"NULL pointer exception for ath\n", [&] { return orvik_get_mesh_list(frame, nullptr); }},
        {"NULL pointer exception for mesh_pair\n",
         [&] { return orvik_stop_training(frame, nullptr, MAC_R, MAC_L, SLAVE_IP); }},
        {"NULL pointer exception for mesh_pair->txcs\n",
         [&] { return orvik_stop_training(frame, &no_table, MAC_R, MAC_L, SLAVE_IP); }},
    };
    for (const Case &c : cases) {
        StdoutCapture capture;
        EXPECT_EQ(c.call(), -1);
        std::string out = capture.finish();
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
    }
    // The two pair cases name the reachable slave, so an empty request list shows that the records
    // are checked before anything is sent.
    EXPECT_TRUE(slave.requests().empty());
}

TEST_F(CommanderOps, MeshListRepliesBecomeNeighbours)
{
    struct Case {
        const char *reply;
        int count;
        const char *newest_mac; // head of the list, nullptr when empty
        int radioidx;
        int pattern;
    } cases[] = {
        // The second line reports radio -1 and is not stored.
        {"02:00:00:00:00:0b,2,3\n02:00:00:00:00:0c,-1,1\n", 1, "02:00:00:00:00:0b", 2, 3},
        // Inserted at the front: the last line is the newest.
        {"02:00:00:00:00:0b,2,3\n02:00:00:00:00:0c,2,0\n", 2, "02:00:00:00:00:0c", 2, 0},
        // A last line without its line feed is not used.
        {"02:00:00:00:00:0b,2,3\n02:00:00:00:00:0c,2,0", 1, "02:00:00:00:00:0b", 2, 3},
        {"", 0, nullptr, 0, 0},
        // Malformed lines: MAC too long, missing fields, no number.
        {"02:00:00:00:00:0b:ff,2,3\n02:00:00:00:00:0b,2\ngarbage\n,2,3\n02:00:00:00:00:0d,x,1\n", 0, nullptr, 0, 0},
    };
    // The call returns 0 for an empty or malformed reply too; only the count and the list tell
    // what was stored. In the first case two lines arrive but one neighbour results, because the
    // other reports radio -1.
    for (const Case &c : cases) {
        // Called by hand to free the previous case's neighbours. The framework calls it once more
        // after the test, so the list has to be valid again by then, which the next line ensures.
        TearDown();
        INIT_SA_LIST_HEAD(&node.neighbours);
        // The count is a field apart from the list, so emptying the list does not reset it.
        node.neighbour_count = 0;
        slave.script({FakeReply::ack(c.reply)});
        EXPECT_EQ(orvik_get_mesh_list(frame, &node), 0) << c.reply;
        EXPECT_EQ(node.neighbour_count, c.count) << c.reply;
        if (c.newest_mac == nullptr) {
            // In this circular list an empty head links to itself.
            EXPECT_EQ(node.neighbours.next, &node.neighbours) << c.reply;
            continue;
        }
        // Must be fatal: on an empty list the entry macro below would turn the head itself into a
        // neighbour record that does not exist.
        ASSERT_NE(node.neighbours.next, &node.neighbours) << c.reply;
        struct neighbour *newest = SA_LIST_ENTRY(node.neighbours.next, struct neighbour, list);
        EXPECT_STREQ(newest->mac, c.newest_mac) << c.reply;
        EXPECT_EQ(newest->radioidx, c.radioidx) << c.reply;
        EXPECT_EQ(newest->pattern, c.pattern) << c.reply;
    }
}

TEST_F(CommanderOps, MeshListNackAfterAllRepeatsAddsNothing)
{
    // Sets the answer for requests that have no scripted reply, so the first attempt and the
    // repeats are all refused.
    slave.set_default(FakeReply::nack());
    // The repeats pause a second each: this call takes about 20 s.
    EXPECT_EQ(orvik_get_mesh_list(frame, &node), -1);
    // One first attempt plus the configured number of repeats, each of which reached the slave as
    // a request of its own.
    EXPECT_EQ(slave.requests().size(), static_cast<size_t>(1 + ORVIK_COMMAND_REPEATS));
    EXPECT_EQ(node.neighbour_count, 0);
}

TEST_F(CommanderOps, StatisticsFillTheSideOfTheAskedNode)
{
    // Lines for two peers; only the requested peer's line counts.
    const std::string stats = "02:00:00:00:00:0c,2,0x1,111,11,1,110\n"
                              "02:00:00:00:00:0b,2,0x3,52000,420,400,51000\n";
    // The count picks the row the statistics go into, here row 5. The call does not advance it,
    // which is why the second call below lands in the same row.
    pair.txcs_count = 5;
    slave.script({FakeReply::ack(stats), FakeReply::ack("02:00:00:00:00:0a,2,0x2,61000,500,480,60500\n")});

    // The peer is the right MAC, so the line starting with ...0b is used and fills the left
    // fields. After the MAC come radio 2, pattern 0x3 read as hexadecimal, bitrate 52000, 420
    // frames, 400 feedbacks and the second average 51000.
    EXPECT_EQ(orvik_stop_training(frame, &pair, MAC_R, MAC_L, SLAVE_IP), 0);
    EXPECT_EQ(pair.radio_id, 2);
    EXPECT_EQ(table[5].pattern_L, 3);
    EXPECT_EQ(table[5].avg_bitrate_L, 52000.0f);
    EXPECT_EQ(table[5].avg_bitrate_ma_L, 51000.0f);
    EXPECT_EQ(table[5].nframes_L, 420);
    EXPECT_EQ(table[5].nfeedback_L, 400);
    // The right half stays at zero until the right end is asked.
    EXPECT_EQ(table[5].nframes_R, 0);

    // With the MACs swapped, the line for ...0a fills the right fields. The left pattern is
    // checked once more below, as both halves share the row.
    EXPECT_EQ(orvik_stop_training(frame, &pair, MAC_L, MAC_R, SLAVE_IP), 0);
    EXPECT_EQ(table[5].pattern_R, 2);
    EXPECT_EQ(table[5].avg_bitrate_R, 61000.0f);
    EXPECT_EQ(table[5].avg_bitrate_ma_R, 60500.0f);
    EXPECT_EQ(table[5].nframes_R, 500);
    EXPECT_EQ(table[5].nfeedback_R, 480);
    EXPECT_EQ(table[5].pattern_L, 3);
    // Rows other than 5 must still hold the zeros from SetUp, so a write to a wrong index is
    // noticed.
    for (int k = 0; k < ORVIK_TXCS_ENTRIES; ++k) {
        if (k != 5) {
            EXPECT_EQ(table[k].nframes_L + table[k].nframes_R, 0) << k;
        }
    }
}

TEST_F(CommanderOps, StatisticsThatStoreNothing)
{
    struct Case {
        const char *name;
        FakeReply answer;
        const char *message; // nullptr: no level-0 line expected
        // Cases that leave this out pass -1 and accept the reported pattern unless it does not
        // exist. The last case passes 1 while the slave reports 3, so the line is dropped.
        int expected_pattern = -1; // the pattern the measurement set (-1: any)
    } cases[] = {
        {"bare terminator", FakeReply::ack(), nullptr},
        {"no line for the peer", FakeReply::ack("02:00:00:00:00:0c,2,0x1,111,11,1,110\n"), nullptr},
        {"line without line feed", FakeReply::ack("02:00:00:00:00:0b,2,0x3,52000,420,400,51000"), nullptr},
        {"radio 1", FakeReply::ack("02:00:00:00:00:0b,1,0x3,52000,420,400,51000\n"), "UNEXPECTED radio index\n"},
        {"a pattern that does not exist", FakeReply::ack("02:00:00:00:00:0b,2,0x7fffffff,52000,420,400,51000\n"),
         "Statistics of 127.0.0.2 for 02:00:00:00:00:0b report pattern 2147483647, pattern -1 was set: not used\n"},
        {"another pattern than the one set", FakeReply::ack("02:00:00:00:00:0b,2,0x3,52000,420,400,51000\n"),
         "Statistics of 127.0.0.2 for 02:00:00:00:00:0b report pattern 3, pattern 1 was set: not used\n", 1},
    };
    for (const Case &c : cases) {
        // Row and marker are put back for each case; otherwise a value stored by one case would be
        // blamed on the next.
        std::memset(table, 0, sizeof table);
        pair.radio_id = 7;
        slave.script({c.answer});
        StdoutCapture capture;
        // Unusable statistics are not an error of the call: it returns 0 and the records simply
        // stay as they were.
        EXPECT_EQ(orvik_stop_training_expecting(frame, &pair, MAC_R, MAC_L, SLAVE_IP, c.expected_pattern), 0) << c.name;
        std::string out = capture.finish();
        EXPECT_EQ(pair.radio_id, 7) << c.name;
        // The pair's count is 0 in this test, so row 0 is where an accepted line would have gone.
        EXPECT_EQ(table[0].nframes_L, 0) << c.name;
        EXPECT_EQ(table[0].avg_bitrate_L, 0.0f) << c.name;
        if (c.message != nullptr) {
            EXPECT_NE(out.find(c.message), std::string::npos) << c.name << out;
        } else {
            EXPECT_EQ(out.find("ORVIK: ERROR"), std::string::npos) << c.name << out;
        }
    }
}

TEST_F(CommanderOps, StatisticsIndexOutsideTheTableIsRefused)
{
    // The first index past the table. The scripted line itself is good, so the refusal can only
    // come from the index.
    pair.txcs_count = ORVIK_TXCS_ENTRIES;
    slave.script({FakeReply::ack("02:00:00:00:00:0b,2,0x3,52000,420,400,51000\n")});
    EXPECT_EQ(orvik_stop_training(frame, &pair, MAC_R, MAC_L, SLAVE_IP), -1);
    // The radio is not stored either: a refused index leaves the pair as it was.
    EXPECT_EQ(pair.radio_id, 7);
}

TEST_F(CommanderOps, ModuleClientListIsLeftInTheCallersBuffer)
{
    char client_reply[ORVIK_REPLY_BUFFER_LEN] = {};
    slave.script({FakeReply::ack("02:00:00:00:00:0b\n02:00:00:00:00:0c\n")});
    EXPECT_EQ(orvik_get_module_client_list(frame, &node, client_reply), 0);
    // The reply arrives as the slave sent it, line feeds included; splitting it into addresses is
    // left to the caller.
    EXPECT_STREQ(client_reply, "02:00:00:00:00:0b\n02:00:00:00:00:0c\n");
}

} // namespace
