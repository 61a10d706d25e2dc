// Runtime shared by both daemons: leveled per-component logging to stdout,
// the uptime clock that stamps log lines, and local time formatting.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

// Components, indexing the threshold table and logComponentNames.
enum log_component : int {
    LOG_CORE = 0,
    LOG_SLV = 1,
    LOG_UTL = 2,
    LOG_FLOW = 3,
    LOG_DUMP = 4,
    LOG_ANT = 5,
    LOG_MP = 6,
    LOG_TR = 7,
    LOG_ATH = 8,
};
constexpr int LOG_COMPONENT_COUNT = 9;

// Levels: a message is printed when its component's threshold is >= level.
enum log_level : int {
    LOG_ERROR = 0,
    LOG_WARNING = 1,
    LOG_NOTICE = 2,
    LOG_INFO = 3,
    LOG_DEBUG = 4,
    LOG_RESERVED = 5,
};
constexpr int LOG_LEVEL_COUNT = 6;

// Time value with 64-bit fields on every target (time_t and suseconds_t
// are 32-bit on some ARM user spaces).
struct orvik_timeval {
    int64_t tv_sec;
    int64_t tv_usec;
};

struct log_settings {
    std::array<int32_t, LOG_COMPONENT_COUNT> threshold;
    orvik_timeval start_time; // on the monotonic clock (orvik_monotonic_now)
};

extern const char logComponentNames[LOG_COMPONENT_COUNT][5];
extern const char *const logLevelNames[LOG_LEVEL_COUNT];
extern log_settings global_log;
extern log_settings *g_log;

int log_init(int32_t threshold);

// Prints the level's prefix, then the formatted body. Does not filter; use
// LOG_RECORD, which tests the threshold before evaluating any argument.
int log_record(const char *function, int line, int component, int level, const char *format, ...)
    __attribute__((format(printf, 5, 6)));

inline bool log_enabled(int component, int level)
{
    return g_log != nullptr && component >= 0 && component < LOG_COMPONENT_COUNT &&
           g_log->threshold[static_cast<unsigned>(component)] >= level;
}

#define LOG_RECORD(component, level, ...)                                          \
    do {                                                                           \
        if (log_enabled((component), (level)))                                     \
            log_record(__func__, __LINE__, (component), (level), __VA_ARGS__);      \
    } while (0)

// Text from outside (the LAN, a file) as it may be logged: every byte below
// 0x20 or above 0x7e becomes "\xNN", so that a terminal reading the log
// (procd forwards it to the system log) acts on no control sequence it
// holds. Line feeds are kept when `keep_line_feeds` is set (a dump of lines).
// Reads at most `length` bytes of `text`, up to its first zero byte; the
// output is cut at whole characters when `size` is too small and always
// terminated. Returns `out`.
char *orvik_escape_text(char *out, std::size_t size, const char *text, std::size_t length = SIZE_MAX,
                        bool keep_line_feeds = false);

// The same into a temporary holding the whole escaped text of at most `Len`
// bytes, for use inside a LOG_RECORD argument list:
//   LOG_RECORD(..., "`%s`\n", orvik_escaped<64>(reply).text)
template <std::size_t Len> struct orvik_escaped {
    char text[4 * Len + 1];
    explicit orvik_escaped(const char *source, bool keep_line_feeds = false)
    {
        orvik_escape_text(text, sizeof text, source, Len, keep_line_feeds);
    }
};

// The wall clock (gettimeofday): for moments shown to people.
orvik_timeval orvik_now();
// The monotonic clock as a time value: what uptime counts on.
orvik_timeval orvik_monotonic_now();
int32_t timevaldiff(const orvik_timeval *a, const orvik_timeval *b);
// Milliseconds since log_init on the monotonic clock, so that setting the
// system time (NTP at boot, an operator) moves no interval or deadline.
int32_t uptime_ms();
// Elapsed milliseconds from `earlier` to `now`, right across a wrap of the
// 32-bit uptime counter.
uint32_t timediff(int32_t now, int32_t earlier);
// Milliseconds of the monotonic clock: for deadlines and durations that a
// change of the system time must not move.
int64_t orvik_monotonic_ms();

// Buffers of at least ORVIK_TIME_TEXT_LEN bytes.
constexpr int ORVIK_TIME_TEXT_LEN = 32;
void print_systime(char *buffer);
void print_datetime(char *buffer);
// The same for a given moment, so callers with their own clock can format it.
void print_systime_at(char *buffer, int64_t when);
void print_datetime_at(char *buffer, int64_t when);
