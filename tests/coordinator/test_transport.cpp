// The coordinator's command exchange against scripted slaves on loopback.
#include <cstring>
#include <gtest/gtest.h>
#include <string>

#include "capture.h"
#include "fake_slave.h"
#include "orvik_commander.h"
#include "orvik_utils.h"

namespace {

constexpr const char *SLAVE_IP = "127.0.0.2";

class Transport : public ::testing::Test {
  protected:
    void SetUp() override
    {
        log_init(4); // debug lines show the exchange's decisions
        ASSERT_TRUE(slave.listening());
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

TEST_F(Transport, UnreachableSlaveFailsWithoutRepeats)
{
    StdoutCapture capture;
    // Nothing listens on 127.0.0.9 in this namespace: the connect is refused.
    EXPECT_EQ(orvik_make_and_send_command(frame, ORVIK_SET_PATTERN_RX, 3, "127.0.0.1", "00:00:00:00:00:00", reply,
                                          "127.0.0.9"),
              -1);
    std::string out = capture.finish();
    EXPECT_EQ(count_occurrences(out, "Connection Failed\n"), 1) << out;
    EXPECT_NE(out.find("Error while sending command\n"), std::string::npos) << out;
    EXPECT_EQ(orvik_send_command(frame, reply, "not-an-address"), -1);
}

// The one test that runs all 20 repeats (about 20 s of pauses).
TEST_F(Transport, PersistentSilenceExhaustsTheRepeats)
{
    slave.set_default(FakeReply::silence());
    StdoutCapture capture;
    EXPECT_EQ(orvik_make_and_send_command(frame, ORVIK_SET_PATTERN_TX, 2, "127.0.0.1", "a0:b1:c2:d3:e4:f5", reply,
                                          SLAVE_IP),
              1);
    std::string out = capture.finish();
    EXPECT_EQ(slave.requests().size(), 21u);
    EXPECT_NE(out.find("Maximum number of requests is reached\n"), std::string::npos);
}

} // namespace
