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

int orvik_delayed_set_pattern_setup(const char *mac, int32_t pattern, const orvik_timeval *delay);
void orvik_delayed_set_pattern_halt();
// The expiry action for the arming numbered `generation`.
void orvik_delayed_set_pattern_handle(uint64_t generation);
