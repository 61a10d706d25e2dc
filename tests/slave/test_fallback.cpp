// The delayed fallback: fires after its delay with the three commands of a
// pattern change, is cancelled by the next pattern command, survives the
// transmit-only and receive-only commands.
#include "slave_harness.h"

using namespace slave_test;
using namespace std::chrono_literals;

namespace {

std::vector<std::string> pattern_change(int pattern)
{
    std::string value = std::to_string(pattern);
    return {cfg("0 0 13 " + value), cfg("0 0 14 " + value), cfg(std::string(PEER_HIGH_LOW) + " 15 " + value)};
}

std::vector<std::string> concat(std::vector<std::vector<std::string>> parts)
{
    std::vector<std::string> all;
    for (auto &part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

using SlaveFallback = ServingSlave;

} // namespace

TEST_F(SlaveFallback, FiresAfterItsDelayWithTheThreeCommands)
{
    auto armed = clock_type::now();
    EXPECT_EQ(command(ORVIK_SET_PATTERN, 0, "1.2.0.1", PEER).bytes, "ack");
    auto expected = concat({pattern_change(0), pattern_change(1)});
    EXPECT_TRUE(wait_until([&] { return node.tool_lines("cfg80211tool") == expected; }, 15s))
        << testing::PrintToString(node.tool_lines("cfg80211tool"));
    EXPECT_GE(clock_type::now() - armed, 2s);
    // The fallback pattern is the slave's pattern now.
    EXPECT_EQ(command(ORVIK_START_DUMP, -1, "127.0.0.1", PEER).bytes, "ack");
    EXPECT_EQ(node.proc_text("mesh_list"), std::string("1,1,") + PEER);
}

TEST_F(SlaveFallback, NotCancelledByTransmitOrReceiveOnlyCommands)
{
    EXPECT_EQ(command(ORVIK_SET_PATTERN, 0, "1.2.500000.1", PEER).bytes, "ack");
    EXPECT_EQ(command(ORVIK_SET_PATTERN_TX, 3, "127.0.0.1", PEER).bytes, "ack");
    EXPECT_EQ(command(ORVIK_SET_PATTERN_RX, 2).bytes, "ack");
    auto expected = concat({pattern_change(0),
                            {cfg(std::string(PEER_HIGH_LOW) + " 15 3"), cfg("0 0 13 2"), cfg("0 0 14 2")},
                            pattern_change(1)});
    EXPECT_TRUE(wait_until([&] { return node.tool_lines("cfg80211tool") == expected; }, 15s))
        << testing::PrintToString(node.tool_lines("cfg80211tool"));
}

TEST_F(SlaveFallback, CancelledByTheNextPatternCommand)
{
    // The timers are 4 s long, so that the next command cancels them before
    // they fire even on a loaded machine.
    EXPECT_EQ(command(ORVIK_SET_PATTERN, 0, "1.4.0.1", PEER).bytes, "ack");
    // A plain pattern change ("127.0.0.1" parses as enable 127) cancels and arms nothing.
    EXPECT_EQ(command(ORVIK_SET_PATTERN, 3, "127.0.0.1", PEER).bytes, "ack");
    // A newer fallback replaces an older one; so does a zero delay, which arms no timer.
    EXPECT_EQ(command(ORVIK_SET_PATTERN, 2, "1.4.0.0", PEER).bytes, "ack");
    EXPECT_EQ(command(ORVIK_SET_PATTERN, 3, "1.0.0.1", PEER).bytes, "ack");
    // Nothing can be awaited for an absence: give the cancelled 4 s timers ample time.
    std::this_thread::sleep_for(6s);
    EXPECT_EQ(node.tool_lines("cfg80211tool"),
              concat({pattern_change(0), pattern_change(3), pattern_change(2), pattern_change(3)}));
    EXPECT_EQ(command(ORVIK_START_DUMP, -1, "127.0.0.1", PEER).bytes, "ack");
    EXPECT_EQ(node.proc_text("mesh_list"), std::string("1,3,") + PEER);
}

TEST_F(SlaveFallback, MalformedFallbackTextSetsThePatternOnly)
{
    EXPECT_EQ(command(ORVIK_SET_PATTERN, 2, "1.x.0.1", PEER).bytes, "ack");
    EXPECT_EQ(command(ORVIK_SET_PATTERN, 1, "99999999999.1.0", PEER).bytes, "ack");
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(node.tool_lines("cfg80211tool"), concat({pattern_change(2), pattern_change(1)}));
    EXPECT_EQ(count_occurrences(node.log(), ": Error parsing fallback parameters from `"), 2) << node.log();
}

// A delay the timer cannot hold (negative, zero, beyond a signed 32-bit
// count of seconds, microseconds outside a second) is handled like text that
// does not parse: logged, pattern set, no fallback armed, "ack".
TEST_F(SlaveFallback, DelaysOutsideWhatTheTimerHoldsArmNothing)
{
    // The field holds 15 characters: a delay beyond 2^31 - 1 s cannot even be
    // written in it ("1.4294967296.0.3" arrives cut, and does not parse).
    const char *texts[] = {"1.-1.0.2", "1.0.0.1", "1.1.-1.2", "1.1.1000000.2", "1.0.999999.2", "1.-9.0.2",
                           "1.4294967296.0."};
    std::vector<std::string> expected;
    for (const char *text : texts) {
        EXPECT_EQ(command(ORVIK_SET_PATTERN, 0, text, PEER).bytes, "ack") << text;
        expected = concat({expected, pattern_change(0)});
    }
    // The largest delay the field can carry is accepted (no error line; it
    // would fire far beyond this test).
    EXPECT_EQ(command(ORVIK_SET_PATTERN, 1, "1.999999999.0.2", PEER).bytes, "ack");
    expected = concat({expected, pattern_change(1)});
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(node.tool_lines("cfg80211tool"), expected);
    std::string log = node.log();
    for (const char *text : texts)
        EXPECT_NE(log.find(std::string(": Error parsing fallback parameters from `") + text + "`\n"), std::string::npos)
            << text << "\n" << log;
    EXPECT_EQ(count_occurrences(log, ": Error parsing fallback parameters from `"), 7) << log;

}

// A pattern command that is refused still cancels the pending fallback: the
// coordinator has moved on from the sweep that armed it. Malformed and
// over-long MACs are refused at different places; both cancel.
TEST_F(SlaveFallback, RefusedPatternCommandCancelsThePendingFallback)
{
    for (const char *mac : {"aa:bb:cc:dd:ee:zz", "a0:b1:c2:d3:e4:f5:00"}) {
        SCOPED_TRACE(mac);
        node.clear_journal();
        EXPECT_EQ(command(ORVIK_SET_PATTERN, 0, "1.1.0.2", PEER).bytes, "ack");
        EXPECT_EQ(command(ORVIK_SET_PATTERN, 1, "1.1.0.3", mac).bytes, "ack");
        // Nothing can be awaited for an absence: the 1 s fallback would have fired by now.
        std::this_thread::sleep_for(3s);
        EXPECT_EQ(node.tool_lines("cfg80211tool"), pattern_change(0));
    }
}
