// Delayed fallback pattern: one pending fallback at most, armed by a pattern
// command, cancelled by the next one, applied by a timer thread on expiry.
#pragma once

#include <cstdint>
#include <semaphore.h>

#include "orvik_protocol.h"
#include "orvik_utils.h"

struct delayed_pattern_args {
    sem_t lock;                // the delayed-fallback lock, count 1
    char mac[ORVIK_MAC_LEN];   // peer for the fallback transmit pattern
    int32_t pattern;           // fallback pattern
    bool active;               // armed and not cancelled
    uint64_t generation;       // bumped by every arming and cancel: stale expiries do nothing
};

extern delayed_pattern_args delay_args;

// Makes the lock available (count 1) and starts the timer thread. Idempotent.
int orvik_delayed_init();
// Takes / releases the delayed-fallback lock (retries on EINTR).
void orvik_delay_lock();
void orvik_delay_unlock();

// The full pattern change of a pattern command and of the fallback expiry;
// the caller holds the delayed-fallback lock. Records `pattern` as the
// slave's pattern, then sets reception, default transmission and
// transmission toward `peer_mac`, in that order.
void orvik_apply_pattern_change(int32_t pattern, const char *peer_mac);

// The fallback text "%d.%lld.%lld.%d": enable.seconds.microseconds.pattern.
struct orvik_fallback_text {
    int32_t enable;
    long long seconds;
    long long microseconds;
    int32_t pattern;
};
// Reads the fields in order (range-checked integers); returns how many were
// read, 4 when the text is complete.
int orvik_parse_fallback_text(const char *text, orvik_fallback_text *out);

// The timer counts whole seconds in a signed 32-bit field, as a 32-bit
// time_t does: a delay must be 1..ORVIK_FALLBACK_DELAY_MAX_S seconds with
// 0..999999 microseconds.
constexpr long long ORVIK_FALLBACK_DELAY_MAX_S = INT32_MAX;
bool orvik_fallback_delay_valid(long long seconds, long long microseconds);

// Arms the fallback; a delay that orvik_fallback_delay_valid refuses, or a
// pattern outside 0..3, arms nothing and returns -1.
int orvik_delayed_set_pattern_setup(const char *mac, int32_t pattern, const orvik_timeval *delay);
void orvik_delayed_set_pattern_halt();
// The expiry action for the arming numbered `generation`.
void orvik_delayed_set_pattern_handle(uint64_t generation);
