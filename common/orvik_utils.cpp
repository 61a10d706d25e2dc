/*
 * Writes leveled log lines to stdout, reads the wall and monotonic clocks, escapes text for
 * logging and formats local time. LOG_RECORD checks the component's threshold through g_log, and
 * log_record then prints a prefix and the body. log_init has to run first: until it sets g_log,
 * log_enabled is false and messages are dropped. It also stores start_time, from which uptime_ms
 * derives the stamp in log prefixes.
 */
#include "orvik_utils.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <sys/time.h>

// Indexed by log_component, so the order must match that enum; five bytes hold at most four
// letters and the zero byte.
const char logComponentNames[LOG_COMPONENT_COUNT][5] = {
    "CORE", "SLV", "UTL", "FLOW", "DUMP", "ANT", "MP", "TR", "ATH",
};
const char *const logLevelNames[LOG_LEVEL_COUNT] = {"E", "W", "U", "I", "D", "A"};

log_settings global_log;
log_settings *g_log = nullptr;

orvik_timeval orvik_now()
{
    struct timeval tv {};
    gettimeofday(&tv, nullptr);
    return orvik_timeval{static_cast<int64_t>(tv.tv_sec), static_cast<int64_t>(tv.tv_usec)};
}

orvik_timeval orvik_monotonic_now()
{
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return orvik_timeval{static_cast<int64_t>(now.tv_sec), static_cast<int64_t>(now.tv_nsec / 1000)};
}

int64_t orvik_monotonic_ms()
{
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The cast comes before the multiplication because a 32-bit tv_sec times 1000 would overflow
    // after about 24.8 days.
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

int log_init(int32_t threshold)
{
    g_log = &global_log;
    // With threshold 2, levels 0 to 2 pass in every component; -1 silences them all.
    global_log.threshold.fill(threshold);
    global_log.start_time = orvik_monotonic_now();
    return 0;
}

int log_record(const char *function, int line, int component, int level, const char *format, ...)
{
    if (component < 0 || component >= LOG_COMPONENT_COUNT || level < 0 || level >= LOG_LEVEL_COUNT)
        return -1;
    if (level == LOG_ERROR)
        printf("ORVIK: ERROR: %s:%d: ", function, line);
    else if (level == LOG_NOTICE)
        printf("orvik-coord: ");
    else
        printf("[%8ld] ORVIK:%s:%4s: ", static_cast<long>(uptime_ms()), logLevelNames[level],
               logComponentNames[component]);
    va_list args;
    va_start(args, format);
    int written = vprintf(format, args);
    va_end(args);
    return written;
}

char *orvik_escape_text(char *out, std::size_t size, const char *text, std::size_t length, bool keep_line_feeds)
{
    if (out == nullptr || size == 0)
        return out;
    std::size_t used = 0;
    for (std::size_t i = 0; text != nullptr && i < length && text[i] != '\0'; ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        const bool plain = (byte >= 0x20 && byte <= 0x7e) || (keep_line_feeds && byte == '\n');
        const std::size_t needed = plain ? 1 : 4;
        // Keeps one byte for the terminator and never splits an escape: with size 6, "ab" followed
        // by byte 0x01 stops at "ab", since 2 + 4 >= 6.
        if (used + needed >= size)
            break;
        if (plain)
            out[used] = static_cast<char>(byte);
        else
            snprintf(out + used, 5, "\\x%02x", byte);
        used += needed;
    }
    out[used] = '\0';
    return out;
}

int32_t timevaldiff(const orvik_timeval *a, const orvik_timeval *b)
{
    if (a == nullptr || b == nullptr) {
        LOG_RECORD(LOG_CORE, LOG_ERROR, "null pointer\n");
        return 0;
    }
    // 32-bit wrapping arithmetic throughout, done unsigned so it is defined.
    uint32_t seconds = static_cast<uint32_t>(b->tv_sec - a->tv_sec) * 1000u;
    // May be negative before the cast: 10.9 s to 12.1 s gives 2000 - 800 = 1200 once the unsigned
    // sum wraps.
    uint32_t millis = static_cast<uint32_t>((b->tv_usec - a->tv_usec) / 1000);
    return static_cast<int32_t>(seconds + millis);
}

int32_t uptime_ms()
{
    orvik_timeval now = orvik_monotonic_now();
    return timevaldiff(&global_log.start_time, &now);
}

// From 2147483647 to -2147483648, one step across the wrap, the result is 1.
uint32_t timediff(int32_t now, int32_t earlier)
{
    // Both branches of the wrap rule give now - earlier modulo 2^32.
    return static_cast<uint32_t>(now) - static_cast<uint32_t>(earlier);
}

static void format_local_time(char *buffer, const char *format, int64_t when)
{
    if (buffer == nullptr)
        return;
    time_t moment = static_cast<time_t>(when);
    struct tm local {};
    // A failed conversion leaves an empty string; strftime returning 0 leaves the buffer's
    // contents undefined.
    if (localtime_r(&moment, &local) == nullptr || strftime(buffer, ORVIK_TIME_TEXT_LEN, format, &local) == 0)
        buffer[0] = '\0';
}

void print_systime_at(char *buffer, int64_t when)
{
    format_local_time(buffer, "%H:%M:%S", when);
}

void print_datetime_at(char *buffer, int64_t when)
{
    format_local_time(buffer, "%F %H:%M:%S", when);
}

void print_systime(char *buffer)
{
    print_systime_at(buffer, static_cast<int64_t>(time(nullptr)));
}

void print_datetime(char *buffer)
{
    print_datetime_at(buffer, static_cast<int64_t>(time(nullptr)));
}
