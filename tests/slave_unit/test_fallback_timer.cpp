// The slave's fallback timer and fallback text, without a process around
// them: these also run on the 32-bit ARM target, where time_t is 32 bits.
#include <cstdint>
#include <ctime>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

#include "capture.h"
#include "orvik_slv_fallback.h"

namespace {

// Calls the fallback timer and the fallback text parser directly in the test process. The timer is
// initialised, armed with an address, a pattern and a delay, and then halted, while captured
// standard output shows the refusals. Spinning is detected through the processor time of the whole
// process, which includes any thread the timer runs on.
double process_cpu_seconds()
{
    struct timespec used {};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &used);
    return static_cast<double>(used.tv_sec) + static_cast<double>(used.tv_nsec) / 1e9;
}

// The deadline of the largest delay lies beyond what a 32-bit time_t holds
// as an absolute time: the armed timer must wait, not spin.
TEST(FallbackTimer, FarDeadlineIsWaitedForWithoutSpinning)
{
    log_init(LOG_NOTICE);
    ASSERT_EQ(orvik_delayed_init(), 0);
    orvik_timeval delay{INT32_MAX, 0};
    ASSERT_EQ(orvik_delayed_set_pattern_setup("a0:b1:c2:d3:e4:f5", 1, &delay), 0);
    // Read after arming, so the cost of the setup is not counted. The sleep itself uses next to
    // nothing, whereas a spinning thread would add up to 2 s.
    double before = process_cpu_seconds();
    sleep(2);
    double used = process_cpu_seconds() - before;
    StdoutCapture capture;
    orvik_delayed_set_pattern_halt();
    capture.finish();
    EXPECT_LT(used, 0.3) << "processor seconds used while the timer was armed for 2 s";
}

TEST(FallbackTimer, DelaysOutsideWhatTheTimerHoldsAreRefused)
{
    log_init(LOG_NOTICE);
    struct delay_case {
        long long seconds, microseconds;
        bool valid;
    };
    // Valid are 1 to INT32_MAX seconds with 0 to 999999 microseconds, so a delay below one second
    // is refused. 4294967296 is 2^32, which would turn into 0 if cut to 32 bits.
    const delay_case cases[] = {
        {1, 0, true},          {8, 0, true},        {INT32_MAX, 999999, true}, {0, 0, false},
        {0, 999999, false},    {-1, 0, false},      {INT32_MAX + 1LL, 0, false}, {4294967296LL, 0, false},
        {1, -1, false},        {1, 1000000, false}, {INT64_MIN, 0, false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(orvik_fallback_delay_valid(c.seconds, c.microseconds), c.valid) << c.seconds << "." << c.microseconds;
        // Valid delays stop here, so this test arms no timer.
        if (c.valid)
            continue;
        orvik_timeval delay{c.seconds, c.microseconds};
        StdoutCapture capture;
        EXPECT_EQ(orvik_delayed_set_pattern_setup("a0:b1:c2:d3:e4:f5", 1, &delay), -1);
        std::string out = capture.finish();
        EXPECT_NE(out.find("out of range, no timer set\n"), std::string::npos) << out;
    }
}

TEST(FallbackText, FieldsAreReadInOrderWithRangeChecks)
{
    struct text_case {
        const char *text;
        int fields;
        orvik_fallback_text expected;
    };
    // Reading stops at the first bad field and the result counts the fields before it: "1.x.0.1"
    // gives 1. Seconds may be negative or above 32 bits here; whether the timer can hold them is a
    // separate check.
    const text_case cases[] = {
        {"1.8.0.2", 4, {1, 8, 0, 2}},
        {"1.-1.0.2", 4, {1, -1, 0, 2}},
        {"1.4294967296.0.3", 4, {1, 4294967296LL, 0, 3}},
        {"127.0.0.1", 4, {127, 0, 0, 1}},
        {"1.x.0.1", 1, {1, 0, 0, 0}},
        {"1.2.3", 3, {1, 2, 3, 0}},
        {"1.99999999999999999999.0.1", 1, {1, 0, 0, 0}},
        {"99999999999.1.0", 0, {0, 0, 0, 0}},
        {"", 0, {0, 0, 0, 0}},
    };
    for (const auto &c : cases) {
        orvik_fallback_text got{};
        EXPECT_EQ(orvik_parse_fallback_text(c.text, &got), c.fields) << c.text;
        // Compares only fields that were read; what the parser leaves in the others is not tested.
        if (c.fields >= 1) {
            EXPECT_EQ(got.enable, c.expected.enable) << c.text;
        }
        if (c.fields >= 2) {
            EXPECT_EQ(got.seconds, c.expected.seconds) << c.text;
        }
        if (c.fields >= 3) {
            EXPECT_EQ(got.microseconds, c.expected.microseconds) << c.text;
        }
        if (c.fields >= 4) {
            EXPECT_EQ(got.pattern, c.expected.pattern) << c.text;
        }
    }
}

} // namespace
