// Pattern pushes to both ends of a pair: the trained transmit patterns, the
// default pattern 3 and manual patterns, including a node that is down.
#include <functional>
#include <gtest/gtest.h>

#include "capture.h"
#include "orvik_antenna.h"
#include "test_training_rig.h"

namespace {

// Pushes antenna patterns to two fake slaves on loopback addresses and compares the frames they
// received with literal text. Each test fills a pair record or passes null, runs the pushes while
// standard output is captured, then checks the slaves' requests and the log. A frame names the
// pattern and the MAC of the opposite end, so mixed-up ends or patterns show as a text difference.
constexpr const char *IP_L = "127.0.0.2";
constexpr const char *IP_R = "127.0.0.3";
constexpr const char *IP_DOWN = "198.18.0.9"; // no route from the test's namespace: connect fails at once
constexpr const char *MAC_L = "aa:bb:cc:00:00:01";
constexpr const char *MAC_R = "aa:bb:cc:00:00:02";

// GoogleTest builds a new fixture for each test, so both slaves start without requests from an
// earlier one. A failed assertion in SetUp keeps the test body from running against a slave that
// does not listen.
class Antenna : public ::testing::Test {
  protected:
    void SetUp() override
    {
        log_init(3);
        ASSERT_TRUE(left.listening());
        ASSERT_TRUE(right.listening());
    }
    FakeSlave left {IP_L};
    FakeSlave right {IP_R};
};

TEST_F(Antenna, EachOperationSendsOneCommandToEachEnd)
{
    struct mesh_pair mp {};
    snprintf(mp.ip_L, sizeof mp.ip_L, "%s", IP_L);
    snprintf(mp.ip_R, sizeof mp.ip_R, "%s", IP_R);
    snprintf(mp.mac_L, sizeof mp.mac_L, "%s", MAC_L);
    snprintf(mp.mac_R, sizeof mp.mac_R, "%s", MAC_R);
    struct trained_mesh_pair tmp {};
    snprintf(tmp.ip_L, sizeof tmp.ip_L, "%s", IP_L);
    snprintf(tmp.ip_R, sizeof tmp.ip_R, "%s", IP_R);
    snprintf(tmp.mac_L, sizeof tmp.mac_L, "%s", MAC_L);
    snprintf(tmp.mac_R, sizeof tmp.mac_R, "%s", MAC_R);
    // The two ends get different patterns, so a push that swapped them would fail: the left slave
    // must see 10,2 and the right one 10,0. Pattern 0 is a value to send, not a sign of a missing
    // one.
    tmp.tx_pattern_L = 2;
    tmp.tx_pattern_R = 0;

    struct Case {
        const char *name;
        std::function<void()> push;
        const char *left_frame;
        const char *right_frame;
        std::vector<const char *> log_lines;
    } cases[] = {
        {"best", [&] { orvik_set_best_antenna_pattern(&tmp, command); }, "10,2,127.0.0.1 aa:bb:cc:00:00:02\n",
         "10,0,127.0.0.1 aa:bb:cc:00:00:01\n", {}},
        {"default", [&] { orvik_set_default_antenna_pattern(&mp); }, "2,3,127.0.0.1 aa:bb:cc:00:00:02\n",
         "2,3,127.0.0.1 aa:bb:cc:00:00:01\n",
         {"smart antenna entered disabled state for 6GHz radio\n", "Radio 6GHz - Set pattern index 3 to 127.0.0.2\n",
          "Radio 6GHz - Set pattern index 3 to 127.0.0.3\n"}},
        {"manual", [&] { orvik_set_manual_antenna_pattern(&mp, command, 1, 2); }, "2,1,127.0.0.1 aa:bb:cc:00:00:02\n",
         "2,2,127.0.0.1 aa:bb:cc:00:00:01\n",
         {"smart antenna entered disabled state for 6GHz radio\n",
          "Radio 6GHz - Set manual pattern index 1 to 127.0.0.2\n",
          "Radio 6GHz - Set manual pattern index 2 to 127.0.0.3\n"}},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.name);
        // The slaves outlive the single case, so frames of the previous push must go before the
        // next one is compared.
        left.clear_requests();
        right.clear_requests();
        StdoutCapture capture;
        tc.push();
        std::string log = capture.finish();
        // The whole list is compared, so a second frame to the same end fails just as a wrong or
        // missing one does.
        EXPECT_EQ(left.request_texts(), std::vector<std::string>{tc.left_frame});
        EXPECT_EQ(right.request_texts(), std::vector<std::string>{tc.right_frame});
        for (const char *line : tc.log_lines)
            EXPECT_NE(log.find(line), std::string::npos) << line << log;
        EXPECT_EQ(log.find("Error while setting the pattern"), std::string::npos) << log;
    }
}

TEST_F(Antenna, BestPushServesTheRightEndWhenTheLeftIsDown)
{
    struct trained_mesh_pair tmp {};
    snprintf(tmp.ip_L, sizeof tmp.ip_L, "%s", IP_DOWN);
    snprintf(tmp.ip_R, sizeof tmp.ip_R, "%s", IP_R);
    snprintf(tmp.mac_L, sizeof tmp.mac_L, "%s", MAC_L);
    snprintf(tmp.mac_R, sizeof tmp.mac_R, "%s", MAC_R);
    tmp.tx_pattern_L = 1;
    tmp.tx_pattern_R = 3;
    StdoutCapture capture;
    orvik_set_best_antenna_pattern(&tmp, command);
    std::string log = capture.finish();
    // Only the left connect fails, so the error is logged once. The frame below, pattern 3 with
    // the left end's MAC, shows that the failure does not end the push early.
    EXPECT_EQ(count_occurrences(log, "Error while setting the pattern\n"), 1) << log;
    EXPECT_EQ(right.request_texts(), std::vector<std::string>{"10,3,127.0.0.1 aa:bb:cc:00:00:01\n"});
}

TEST_F(Antenna, MissingPairSendsNothing)
{
    StdoutCapture capture;
    orvik_set_best_antenna_pattern(nullptr, command);
    orvik_set_default_antenna_pattern(nullptr);
    orvik_set_manual_antenna_pattern(nullptr, command, 1, 1);
    std::string log = capture.finish();
    // Two of the three calls write "mesh pair" and one writes "mesh_pair". Counting the spellings
    // apart accounts for one message per call.
    EXPECT_EQ(count_occurrences(log, "NULL pointer exception for mesh pair\n"), 2);
    EXPECT_EQ(count_occurrences(log, "NULL pointer exception for mesh_pair\n"), 1);
    EXPECT_TRUE(left.requests().empty());
    EXPECT_TRUE(right.requests().empty());
}

} // namespace
