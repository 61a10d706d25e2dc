// The coordinator's command exchange against scripted slaves on loopback.
#include <cstring>
#include <gtest/gtest.h>
#include <string>

#include <chrono>
#include <memory>
#include <thread>

#include "capture.h"
#include "fake_slave.h"
#include "orvik_commander.h"
#include "orvik_node_budget.h"
#include "orvik_utils.h"

namespace {

constexpr const char *SLAVE_IP = "127.0.0.2";

class Transport : public ::testing::Test {
  protected:
    void SetUp() override
    {
        log_init(4); // debug lines show the exchange's decisions
        ASSERT_TRUE(slave.listening());
        orvik_node_budget_new_pass();
    }
    // One command to `destination`, with the seconds it took.
    int timed_command(const char *destination, double *seconds, int code = ORVIK_GET_MODULE_CLIENT_LIST)
    {
        std::memset(reply, 0, sizeof reply);
        auto start = std::chrono::steady_clock::now();
        int result = orvik_make_and_send_command(frame, code, -1, "127.0.0.1", "00:00:00:00:00:00", reply, destination);
        *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        return result;
    }
    FakeSlave slave {SLAVE_IP};
    char frame[ORVIK_COMMAND_FRAME_LEN] = {};
    char reply[ORVIK_REPLY_BUFFER_LEN] = {};
};

TEST_F(Transport, RequestTravelsAsOneFullFrame)
{
    StdoutCapture capture;
    EXPECT_EQ(orvik_make_and_send_command(frame, ORVIK_SET_PATTERN, 1, "1.8.0.2", "a0:b1:c2:d3:e4:f5", reply,
                                          SLAVE_IP),
              0);
    std::string out = capture.finish();
    auto requests = slave.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].bytes, ORVIK_COMMAND_FRAME_LEN);
    EXPECT_EQ(requests[0].text, "2,1,1.8.0.2 a0:b1:c2:d3:e4:f5\n");
    EXPECT_NE(out.find("ACK received\n"), std::string::npos) << out;
    EXPECT_NE(out.find("RESPONSE 2: \n"), std::string::npos) << out;
}

TEST_F(Transport, SingleExchangeResults)
{
    struct Case {
        const char *name;
        FakeReply answer;
        int result;
        const char *reply_text;
        const char *log_line;
    } cases[] = {
        {"ack", FakeReply::ack(), 0, "", "ACK received\n"},
        {"data then ack", FakeReply::ack("aa:bb:cc:dd:ee:01,2,3\n"), 0, "aa:bb:cc:dd:ee:01,2,3\n", "ACK received\n"},
        {"nack is not ack", FakeReply::nack(), 1, "", "NACK received\n"},
        {"silence", FakeReply::silence(), 1, "", "No response from the slave, assuming NACK\n"},
        {"data without terminator", FakeReply::data_only("partial\n"), 2, "partial\n",
         "No ACK or NACK received: `partial\n`, returning (2)\n"},
    };
    for (const Case &c : cases) {
        std::memset(reply, 0, sizeof reply);
        slave.script({c.answer});
        ASSERT_EQ(orvik_make_command(frame, ORVIK_GET_MESH_LIST, -1, "127.0.0.1", "00:00:00:00:00:00"), 0);
        StdoutCapture capture;
        EXPECT_EQ(orvik_send_command(frame, reply, SLAVE_IP), c.result) << c.name;
        std::string out = capture.finish();
        EXPECT_STREQ(reply, c.reply_text) << c.name;
        EXPECT_NE(out.find(c.log_line), std::string::npos) << c.name << ": " << out;
    }
}

TEST_F(Transport, RefusalsAreRepeatedUntilAck)
{
    slave.script({FakeReply::nack(), FakeReply::silence(), FakeReply::ack()});
    StdoutCapture capture;
    EXPECT_EQ(orvik_make_and_send_command(frame, ORVIK_START_TRAINING, -1, "127.0.0.3", "00:00:00:00:00:00", reply,
                                          SLAVE_IP),
              0);
    std::string out = capture.finish();
    auto texts = slave.request_texts();
    ASSERT_EQ(texts.size(), 3u);
    for (const std::string &text : texts)
        EXPECT_EQ(text, "8,-1,127.0.0.3 00:00:00:00:00:00\n");
    EXPECT_EQ(count_occurrences(out, "NACK received\n"), 1) << out;
    EXPECT_EQ(out.find("Maximum number of requests is reached"), std::string::npos);
}

TEST_F(Transport, ReplyTextAccumulatesAcrossRepeats)
{
    slave.script({FakeReply::data_only("first\n"), FakeReply::data_only("second\n"), FakeReply::ack("third\n")});
    EXPECT_EQ(orvik_make_and_send_command(frame, ORVIK_GET_MODULE_CLIENT_LIST, -1, "127.0.0.1",
                                          "00:00:00:00:00:00", reply, SLAVE_IP),
              0);
    EXPECT_STREQ(reply, "first\nsecond\nthird\n");
    EXPECT_EQ(slave.requests().size(), 3u);
}

TEST_F(Transport, OversizedRepliesStayWithinTheBuffer)
{
    slave.script({FakeReply{{}, "", 5000}, FakeReply{{}, "ack", 3000}});
    EXPECT_EQ(orvik_make_and_send_command(frame, ORVIK_STOP_TRAINING, -1, "127.0.0.1", "00:00:00:00:00:00", reply,
                                          SLAVE_IP),
              0);
    EXPECT_EQ(std::strlen(reply), ORVIK_REPLY_BUFFER_LEN - 1);
    EXPECT_EQ(std::string(reply), std::string(ORVIK_REPLY_BUFFER_LEN - 1, 'x'));
}

TEST_F(Transport, InvalidCodeSendsNothing)
{
    std::memset(frame, 'z', sizeof frame);
    StdoutCapture capture;
    EXPECT_EQ(orvik_make_and_send_command(frame, 12, -1, "127.0.0.1", "00:00:00:00:00:00", reply, SLAVE_IP), -1);
    std::string out = capture.finish();
    EXPECT_NE(out.find("Invalid command index\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Error during command generation\n"), std::string::npos) << out;
    EXPECT_EQ(frame[0], 'z');
    EXPECT_TRUE(slave.requests().empty());
}

// A node out of reach (no route here) fails at once without repeats, and is
// sent nothing more in this pass; an address that is none fails at once.
TEST_F(Transport, UnreachableNodeFailsWithoutRepeats)
{
    StdoutCapture capture;
    EXPECT_EQ(orvik_make_and_send_command(frame, ORVIK_SET_PATTERN_RX, 3, "127.0.0.1", "00:00:00:00:00:00", reply,
                                          "198.18.0.77"),
              -1);
    EXPECT_EQ(orvik_make_and_send_command(frame, ORVIK_SET_PATTERN_RX, 3, "127.0.0.1", "00:00:00:00:00:00", reply,
                                          "198.18.0.77"),
              -1);
    std::string out = capture.finish();
    EXPECT_EQ(count_occurrences(out, "Connection Failed\n"), 1) << out;
    EXPECT_NE(out.find("Error while sending command\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Node 198.18.0.77 left command 11 unanswered after 1 tries, skipped for the rest of this pass\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("Node 198.18.0.77 skipped for the rest of this pass, command 11 not sent\n"), std::string::npos)
        << out;
    EXPECT_EQ(orvik_send_command(frame, reply, "not-an-address"), -1);
}

// A refused connect is repeated as silence is: a slave whose command server
// is reopening, or that restarts, is reached once it listens again.
TEST_F(Transport, RefusedConnectIsRepeatedUntilTheSlaveListens)
{
    std::unique_ptr<FakeSlave> restarted;
    std::thread restart([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        restarted = std::make_unique<FakeSlave>("127.0.0.9");
    });
    StdoutCapture capture;
    double seconds = 0;
    int result = timed_command("127.0.0.9", &seconds);
    std::string out = capture.finish();
    restart.join();
    ASSERT_TRUE(restarted->listening());
    EXPECT_EQ(result, 0) << out;
    EXPECT_GE(count_occurrences(out, "Connection Failed\n"), 2) << out;
    EXPECT_EQ(restarted->requests().size(), 1u);
}

// What a node that never answers may cost a pass: a hung one (it accepts
// and says nothing) ends its first command within the unheard budget plus
// one exchange, is skipped for the rest of the pass (nothing sent, no
// wait), is reported once, and is tried again in the next pass. The state
// file's writer is called while the coordinator waits.
int waits_reported = 0;
void count_wait() { ++waits_reported; }

TEST_F(Transport, ANodeThatNeverAnswersCostsOneBoundedCommandPerPass)
{
    orvik_node_wait_hook = count_wait;
    slave.set_default(FakeReply::hung());
    StdoutCapture capture;
    double first = 0;
    double second = 0;
    EXPECT_EQ(timed_command(SLAVE_IP, &first), 1);
    EXPECT_EQ(timed_command(SLAVE_IP, &second, ORVIK_GET_MESH_LIST), -1);
    std::string out = capture.finish();
    orvik_node_wait_hook = nullptr;
    const std::size_t tries = slave.requests().size();
    EXPECT_GE(tries, 2u);
    EXPECT_LE(tries, 4u);
    // Generous bounds: the budget (10 s) plus one exchange (3 s without a byte).
    EXPECT_LT(first, (ORVIK_UNHEARD_BUDGET_MS / 1000) + ORVIK_COMMAND_TIMEOUT_S + 5);
    EXPECT_LT(second, 1.0);
    EXPECT_NE(out.find("Node 127.0.0.2 left command 9 unanswered after " + std::to_string(tries) +
                       " tries, skipped for the rest of this pass\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("Node 127.0.0.2 skipped for the rest of this pass, command 1 not sent\n"), std::string::npos)
        << out;
    EXPECT_EQ(count_occurrences(out, "unanswered after"), 1) << out;
    EXPECT_GE(waits_reported, static_cast<int>(tries)) << out;

    orvik_node_budget_new_pass();
    slave.set_default(FakeReply::ack());
    EXPECT_EQ(timed_command(SLAVE_IP, &second), 0);
    EXPECT_EQ(slave.requests().size(), tries + 1);
}

// A node that sends a byte a second and never a terminator: one exchange
// reads its reply for ORVIK_EXCHANGE_READ_LIMIT_S at most (each read alone
// would never time out).
TEST_F(Transport, AReplyTrickledWithoutTerminatorIsReadForABoundedTime)
{
    slave.script({FakeReply::trickling()});
    ASSERT_EQ(orvik_make_command(frame, ORVIK_GET_MESH_LIST, -1, "127.0.0.1", "00:00:00:00:00:00"), 0);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(orvik_send_command(frame, reply, SLAVE_IP), ORVIK_EXCHANGE_UNTERMINATED);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(seconds, ORVIK_EXCHANGE_READ_LIMIT_S + 3);
    EXPECT_GE(std::strlen(reply), 3u) << reply; // a byte a second arrived meanwhile
    EXPECT_EQ(std::string(reply), std::string(std::strlen(reply), 'x'));
}

// A node that answered in this pass gets every repeat of the protocol (the
// one test that runs all 20, about 20 s of pauses), then it is skipped.
TEST_F(Transport, AnAnsweringNodeKeepsEveryRepeat)
{
    double seconds = 0;
    ASSERT_EQ(timed_command(SLAVE_IP, &seconds), 0);
    slave.clear_requests();
    slave.set_default(FakeReply::silence());
    StdoutCapture capture;
    EXPECT_EQ(orvik_make_and_send_command(frame, ORVIK_SET_PATTERN_TX, 2, "127.0.0.1", "a0:b1:c2:d3:e4:f5", reply,
                                          SLAVE_IP),
              1);
    EXPECT_EQ(timed_command(SLAVE_IP, &seconds), -1);
    std::string out = capture.finish();
    EXPECT_EQ(slave.requests().size(), 21u);
    EXPECT_NE(out.find("Maximum number of requests is reached\n"), std::string::npos);
    EXPECT_NE(out.find("left command 10 unanswered after 21 tries"), std::string::npos) << out;
}

} // namespace
