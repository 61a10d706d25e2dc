// The training scheduler as a table of call sequences: start hour S,
// frequency F, schedule state, last hour and the local time of each call.
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "capture.h"
#include "orvik_coordinator_config.h"
#include "orvik_scheduler.h"
#include "orvik_utils.h"

namespace {

// The tests replace the scheduler's clock by a function that hands out the text held here, so a
// test picks the time of day before it calls orvik_check_training_time. State, last hour and
// period are passed by pointer and carry over from one call to the next, which makes the order of
// calls part of each case. One test compares the values after every call, the other counts the
// messages logged on the way.
std::string clock_text;

void fake_local_time(char *buffer)
{
    snprintf(buffer, ORVIK_TIME_TEXT_LEN, "%s", clock_text.c_str());
}

// One call's clock text and what must hold after it: result 0 means retrain now, -1 means not now.
struct Call {
    const char *time;
    int result;
    int state_after;
    int last_hour_after;
    int period_after;
};

// The values before the first call; a last hour of 25 matches no real hour, so any readable time
// counts as a new hour.
struct Scenario {
    const char *name;
    int start_hour, frequency;
    int state, last_hour, period;
    std::vector<Call> calls;
};

TEST(Scheduler, Scenarios)
{
    log_init(2);
    orvik_read_local_time = fake_local_time;
    // With start hour 6 and frequency 30, the call at 06:10 triggers, moves the state from 1 to 2
    // and keeps 10 as base minute. 06:40 triggers because 40 - 10 is a multiple of 30, 06:25 does
    // not, and 06:40:30 triggers again because seconds play no part.
    const Scenario scenarios[] = {
        {"first training pending records the hour", 0, 0, 0, 25, 0, {{"14:20:00", -1, 0, 14, 0}}},
        {"defaults retrain once after midnight", 0, 0, 1, 25, 0,
         {{"23:59:59", -1, 1, 23, 0}, {"00:00:01", 0, 1, 0, 0}, {"00:30:00", -1, 1, 0, 0}, {"00:59:59", -1, 1, 0, 0},
          {"01:00:00", -1, 1, 1, 0}}},
        {"start hour 6 without frequency, every day", 6, 0, 1, 2, 0,
         {{"05:59:00", -1, 1, 5, 0},
          {"06:00:00", 0, 1, 6, 0},
          {"06:30:00", -1, 1, 6, 0},
          {"14:00:00", -1, 1, 14, 0},
          {"05:59:00", -1, 1, 5, 0},
          {"06:00:10", 0, 1, 6, 0}}},
        {"start hour 6 every 30 minutes", 6, 30, 1, 5, 0,
         {{"06:10:00", 0, 2, 6, 10},
          {"06:25:00", -1, 2, 6, 10},
          {"06:40:00", 0, 2, 6, 10},
          {"06:40:30", 0, 2, 6, 10},
          {"07:10:00", 0, 2, 7, 10},
          {"07:11:00", -1, 2, 7, 10}}},
        {"start hour 0 every 5 minutes", 0, 5, 1, 23, 0,
         {{"14:03:00", -1, 1, 14, 0},
          {"00:03:00", 0, 2, 0, 3},
          {"00:04:00", -1, 2, 0, 3},
          {"00:08:00", 0, 2, 0, 3},
          {"05:13:00", 0, 2, 5, 3},
          {"05:14:00", -1, 2, 5, 3},
          {"05:58:00", 0, 2, 5, 3}}},
        {"90 minutes is once an hour at the base minute", 4, 90, 2, 10, 15,
         {{"10:15:00", 0, 2, 10, 15}, {"10:45:00", -1, 2, 10, 15}, {"11:15:00", 0, 2, 11, 15}}},
        {"frequency edited to 0 after arming: no periodic trigger", 6, 0, 2, 7, 10,
         {{"07:10:00", -1, 2, 7, 10}, {"08:10:00", -1, 2, 8, 10}, {"06:10:00", 0, 2, 6, 10}}},
        {"unreadable clock changes nothing", 0, 0, 1, 23, 0, {{"garbage", -1, 1, 23, 0}, {"12:xx:00", -1, 1, 23, 0}}},
    };
    for (const Scenario &s : scenarios) {
        coordinator_options options {};
        options.training_start_hour = s.start_hour;
        options.training_frequency_minutes = s.frequency;
        // Copies, because the scheduler writes through the pointers and the table is const.
        int32_t state = s.state;
        int32_t last_hour = s.last_hour;
        int32_t period = s.period;
        for (const Call &call : s.calls) {
            SCOPED_TRACE(std::string(s.name) + " at " + call.time);
            clock_text = call.time;
            // Must come before the three checks below, which read what this call wrote.
            EXPECT_EQ(orvik_check_training_time(&last_hour, &period, &options, &state), call.result);
            EXPECT_EQ(state, call.state_after);
            EXPECT_EQ(last_hour, call.last_hour_after);
            EXPECT_EQ(period, call.period_after);
        }
    }
    // The clock hook is global, so later tests in the process would otherwise still get the fake
    // time.
    orvik_read_local_time = print_systime;
}

TEST(Scheduler, TriggerMessages)
{
    log_init(3);
    orvik_read_local_time = fake_local_time;
    coordinator_options options {};
    options.training_start_hour = 6;
    options.training_frequency_minutes = 30;
    int32_t state = 1, last_hour = 5, period = 0;

    clock_text = "05:10:00";
    StdoutCapture capture;
    orvik_check_training_time(&last_hour, &period, &options, &state);
    clock_text = "06:10:00";
    orvik_check_training_time(&last_hour, &period, &options, &state);
    std::string log = capture.finish();
    EXPECT_EQ(count_occurrences(log, "Training start hour not reached\n"), 1);
    EXPECT_EQ(count_occurrences(log, "Start training hour - Training frequency (H:6 M:30)\n"), 3);
    EXPECT_EQ(count_occurrences(log, "Start training at (H:6 M:10) -> retrain!\n"), 2);
    EXPECT_EQ(count_occurrences(log, "Training triggered by configured start hour\n"), 1);
    // The single call at 06:10 logs both reasons: reaching the start hour sets the base minute to
    // 10, and the distance of 0 minutes from it then also satisfies the period.
    EXPECT_EQ(count_occurrences(log, "Training triggered by periodicity\n"), 1);
    orvik_read_local_time = print_systime;
}

} // namespace
