// Log line prefixes, threshold gating and the clocks behind them.
#include <climits>
#include <cstdlib>
#include <ctime>
#include <gtest/gtest.h>
#include <regex>
#include <string>
#include <vector>

#include "capture.h"
#include "orvik_utils.h"

namespace {

class Logging : public ::testing::Test {
  protected:
    void SetUp() override { log_init(2); }
};

TEST_F(Logging, PrefixDependsOnLevel)
{
    StdoutCapture capture;
    log_record("orvik_thing", 42, LOG_SLV, LOG_ERROR, "broken %d\n", 7);
    log_record("orvik_thing", 43, LOG_SLV, LOG_NOTICE, "banner\n");
    log_record("orvik_thing", 44, LOG_MP, LOG_DEBUG, "debug\n");
    log_record("orvik_thing", 45, LOG_TR, LOG_INFO, "info\n");
    std::string out = capture.finish();
    EXPECT_NE(out.find("ORVIK: ERROR: orvik_thing:42: broken 7\n"), std::string::npos) << out;
    // Notices carry the coordinator's prefix in both programs.
    EXPECT_NE(out.find("orvik-coord: banner\n"), std::string::npos) << out;
    EXPECT_TRUE(std::regex_search(out, std::regex(R"(\[[ 0-9]{7}[0-9]\] ORVIK:D:  MP: debug\n)"))) << out;
    EXPECT_TRUE(std::regex_search(out, std::regex(R"(\] ORVIK:I:  TR: info\n)"))) << out;
}

TEST_F(Logging, WarningCarriesUptimeRightAligned)
{
    // Pretend the logger started 123.1 ms ago (uptime counts on the
    // monotonic clock, so a start taken from it gives 123).
    orvik_timeval now = orvik_monotonic_now();
    int64_t start_us = now.tv_sec * 1000000 + now.tv_usec - 123100;
    global_log.start_time = orvik_timeval{start_us / 1000000, start_us % 1000000};
    StdoutCapture capture;
    LOG_RECORD(LOG_CORE, LOG_WARNING, "Invalid measurement interval %d sec. Set to default (%d sec)\n", 0, 6);
    std::string out = capture.finish();
    // A few milliseconds may pass before the line is printed.
    EXPECT_TRUE(std::regex_match(
        out, std::regex(R"(\[     12\d\] ORVIK:W:CORE: Invalid measurement interval 0 sec\. Set to default \(6 sec\)\n)")))
        << out;
}

TEST_F(Logging, ThresholdIsTestedBeforeArgumentsAreEvaluated)
{
    int evaluated = 0;
    auto costly = [&evaluated] { return ++evaluated; };
    StdoutCapture capture;
    LOG_RECORD(LOG_CORE, LOG_INFO, "info %d\n", costly());
    LOG_RECORD(LOG_CORE, LOG_DEBUG, "debug %d\n", costly());
    LOG_RECORD(LOG_CORE, LOG_NOTICE, "notice %d\n", costly());
    std::string out = capture.finish();
    EXPECT_EQ(evaluated, 1);
    EXPECT_EQ(out, "orvik-coord: notice 1\n");
}

TEST(LoggingOff, NothingIsPrintedBeforeInit)
{
    log_settings *saved = g_log;
    g_log = nullptr;
    StdoutCapture capture;
    LOG_RECORD(LOG_CORE, LOG_ERROR, "never\n");
    EXPECT_EQ(capture.finish(), "");
    g_log = saved;
}

struct TimevalCase {
    orvik_timeval a;
    orvik_timeval b;
    int32_t expected;
};

TEST_F(Logging, TimevaldiffTruncatesAndWraps)
{
    const TimevalCase cases[] = {
        {{10, 900000}, {11, 100000}, 200},          // negative microseconds carried by truncation
        {{11, 100000}, {10, 900000}, -200},         // b before a
        {{0, 0}, {0, 999}, 0},                      // below a millisecond
        {{0, 0}, {2147483, 647000}, INT32_MAX},     // largest positive value
        {{0, 0}, {2147483, 648000}, INT32_MIN},     // one more wraps
        {{0, 0}, {4294967296LL, 5000}, 5},          // seconds truncated to 32 bits first
        {{100, 0}, {100 + 4294968, 0}, 704},        // 4294968000 ms wraps to 704
    };
    for (const TimevalCase &c : cases)
        EXPECT_EQ(timevaldiff(&c.a, &c.b), c.expected) << c.a.tv_sec << "." << c.a.tv_usec << " -> " << c.b.tv_sec
                                                        << "." << c.b.tv_usec;
}

TEST_F(Logging, TimevaldiffRejectsMissingValue)
{
    orvik_timeval t {1, 0};
    StdoutCapture capture;
    EXPECT_EQ(timevaldiff(nullptr, &t), 0);
    EXPECT_EQ(timevaldiff(&t, nullptr), 0);
    std::string out = capture.finish();
    EXPECT_EQ(count_occurrences(out, "null pointer\n"), 2) << out;
}

TEST(Clock, TimediffStaysRightAcrossTheWrap)
{
    struct Case {
        int32_t now;
        int32_t earlier;
        uint32_t expected;
    } cases[] = {
        {INT32_MIN + 8, INT32_MAX - 7, 16}, // the counter has just passed 2^31
        {5, -16, 21},
        {60000, 0, 60000},
        {0, 0, 0},
        {-1, 0, UINT32_MAX}, // an earlier stamp from the future is a huge difference
    };
    for (const Case &c : cases)
        EXPECT_EQ(timediff(c.now, c.earlier), c.expected) << c.now << " - " << c.earlier;
}

TEST(Clock, UptimeCountsFromLogInit)
{
    log_init(2);
    int32_t first = uptime_ms();
    EXPECT_GE(first, 0);
    EXPECT_LT(first, 1000);
}

TEST(LocalTime, FormatsWithLeadingZeros)
{
    setenv("TZ", "UTC", 1);
    tzset();
    char text[ORVIK_TIME_TEXT_LEN] = {};
    // 2025-10-17 09:05:03 UTC
    const int64_t moment = 1760691903;
    print_systime_at(text, moment);
    EXPECT_STREQ(text, "09:05:03");
    print_datetime_at(text, moment);
    EXPECT_STREQ(text, "2025-10-17 09:05:03");
}

} // namespace

// Outside text as it may be logged: bytes below 0x20 (line feeds too, unless
// kept) and above 0x7e become \xNN; the output is cut at whole characters.
TEST(LogEscape, ControlAndHighBytesBecomeHexEscapes)
{
    struct Case {
        std::string text;
        std::size_t size;
        bool keep_line_feeds;
        std::string escaped;
    };
    const std::vector<Case> cases = {
        {"192.168.1.20,aa:bb:cc:00:11:22,2,0", 64, false, "192.168.1.20,aa:bb:cc:00:11:22,2,0"},
        {"\x1b]0;pwned\x07\r\x1b[2K,Node", 64, false, "\\x1b]0;pwned\\x07\\x0d\\x1b[2K,Node"},
        {"a\nb\tc\x7f\x80\xff~ ", 64, false, "a\\x0ab\\x09c\\x7f\\x80\\xff~ "},
        {"line 1\nline 2\r\n", 64, true, "line 1\nline 2\\x0d\n"},
        {"ab\x01", 6, false, "ab"},    // no room for the whole escape: cut before it
        {"ab\x01", 7, false, "ab\\x01"},
        {"abcdef", 4, false, "abc"},
        {"", 4, false, ""},
    };
    for (const Case &c : cases) {
        std::vector<char> out(c.size, 'G');
        EXPECT_EQ(orvik_escape_text(out.data(), out.size(), c.text.c_str(), c.text.size(), c.keep_line_feeds),
                  out.data());
        EXPECT_EQ(std::string(out.data()), c.escaped) << c.text;
    }
    // At most `length` bytes are read; the template holds four bytes out per byte in.
    char unterminated[3] = {'\x1b', '\x1b', '\x1b'};
    char out[16];
    EXPECT_STREQ(orvik_escape_text(out, sizeof out, unterminated, sizeof unterminated), "\\x1b\\x1b\\x1b");
    EXPECT_STREQ(orvik_escaped<3>(unterminated).text, "\\x1b\\x1b\\x1b");
}
