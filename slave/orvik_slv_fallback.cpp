/*
 * Keeps one delayed pattern change waiting and applies it when its time comes. Arming stores what
 * to apply in delay_args under the semaphore, then the deadline in timer under its mutex, and
 * wakes a detached thread. On expiry that thread passes the arming's number to the handler, which
 * applies the pattern only while that number is current. No function here holds both locks at
 * once, so a slow pattern change does not keep the mutex from others.
 */
#include "orvik_slv_fallback.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <pthread.h>

#include "orvik_slv_state.h"
#include "orvik_slv_radio.h"
#include "orvik_slv_utils.h"
#include "orvik_text.h"
#include "orvik_utils.h"

delayed_pattern_args delay_args;

// The one-shot timer: a thread that sleeps until the deadline of the pending
// arming and then runs the expiry action in ordinary thread context (it must
// be able to wait for the delayed-fallback lock and run tool commands).
namespace {

struct fallback_timer {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    // Has no static initialiser because it needs the monotonic clock attribute; init_once_body
    // sets it up before the thread starts.
    pthread_cond_t wake;
    bool pending = false;
    int64_t deadline_ms = 0; // monotonic
    uint64_t generation = 0; // the arming the pending expiry belongs to
};

fallback_timer timer;
constexpr int64_t WAIT_STEP_MS = 60 * 1000;
pthread_once_t init_once = PTHREAD_ONCE_INIT;
int init_result = -1;

void *timer_thread(void *)
{
    pthread_mutex_lock(&timer.mutex);
    for (;;) {
        // Every wake-up comes back here, so spurious ones, halts and re-armings are all judged by
        // the current fields.
        if (!timer.pending) {
            pthread_cond_wait(&timer.wake, &timer.mutex);
            continue;
        }
        int64_t remaining_ms = timer.deadline_ms - orvik_monotonic_ms();
        if (remaining_ms > 0) {
            // At most one step at a time, from the clock's present reading:
            // a far deadline as an absolute time_t would wrap on 32-bit
            // systems, lie in the past, and the wait would return at once.
            int64_t step_ms = remaining_ms < WAIT_STEP_MS ? remaining_ms : WAIT_STEP_MS;
            struct timespec until {};
            clock_gettime(CLOCK_MONOTONIC, &until);
            until.tv_sec += static_cast<time_t>(step_ms / 1000);
            until.tv_nsec += static_cast<long>(step_ms % 1000) * 1000000L;
            // Keeps tv_nsec below one second: a 1500 ms step from 700000000 ns gives 1200000000,
            // which becomes 200000000 and one more second.
            if (until.tv_nsec >= 1000000000L) {
                until.tv_nsec -= 1000000000L;
                until.tv_sec += 1;
            }
            pthread_cond_timedwait(&timer.wake, &timer.mutex, &until);
            continue;
        }
        // Cleared before the mutex is released, so an arming made while the handler runs sets it
        // again and is not lost.
        timer.pending = false;
        uint64_t generation = timer.generation;
        pthread_mutex_unlock(&timer.mutex);
        orvik_delayed_set_pattern_handle(generation);
        pthread_mutex_lock(&timer.mutex);
    }
    return nullptr;
}

void init_once_body()
{
    // A failure here is permanent: pthread_once does not run this again, init_result stays -1 and
    // later armings are refused.
    if (sem_init(&delay_args.lock, 0, 1) != 0)
        return;
    pthread_condattr_t attributes;
    pthread_condattr_init(&attributes);
    // Must match the clock timer_thread reads for its wait; against the default realtime clock
    // those deadlines would normally lie in the past.
    pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    pthread_cond_init(&timer.wake, &attributes);
    pthread_condattr_destroy(&attributes);
    pthread_t thread;
    if (pthread_create(&thread, nullptr, timer_thread, nullptr) != 0) {
        LOG_RECORD(LOG_CORE, LOG_ERROR, "Cannot start the fallback timer\n");
        return;
    }
    pthread_detach(thread);
    init_result = 0;
}

} // namespace

int orvik_delayed_init()
{
    pthread_once(&init_once, init_once_body);
    return init_result;
}

void orvik_delay_lock()
{
    while (sem_wait(&delay_args.lock) != 0 && errno == EINTR) {
    }
}

void orvik_delay_unlock()
{
    sem_post(&delay_args.lock);
}

void orvik_apply_pattern_change(int32_t pattern, const char *peer_mac)
{
    // A malformed peer_mac skips only the last step; reception and default transmission have been
    // set by then.
    sas->pattern.store(pattern);
    orvik_set_rx_pattern(pattern);
    orvik_set_tx_default_pattern(pattern);
    orvik_set_tx_pattern(peer_mac, pattern);
}

int orvik_parse_fallback_text(const char *text, orvik_fallback_text *out)
{
    const char *p = text;
    if (orvik_scan_int(p, &out->enable, &p) != 1)
        return 0;
    if (*p++ != '.' || !orvik_scan_int64(p, &out->seconds, &p))
        return 1;
    if (*p++ != '.' || !orvik_scan_int64(p, &out->microseconds, &p))
        return 2;
    if (*p++ != '.' || orvik_scan_int(p, &out->pattern, &p) != 1)
        return 3;
    return 4;
}

bool orvik_fallback_delay_valid(long long seconds, long long microseconds)
{
    return seconds >= 1 && seconds <= ORVIK_FALLBACK_DELAY_MAX_S && microseconds >= 0 && microseconds <= 999999;
}

int orvik_delayed_set_pattern_setup(const char *mac, int32_t pattern, const orvik_timeval *delay)
{
    if (mac == nullptr) {
        LOG_RECORD(LOG_CORE, LOG_ERROR, "NULL mac parameter in orvik_delayed_set_pattern_setup\n");
        return -1;
    }
    if (delay == nullptr) {
        LOG_RECORD(LOG_CORE, LOG_ERROR, "NULL delay parameter in orvik_delayed_set_pattern_setup\n");
        return -1;
    }
    if (!orvik_fallback_delay_valid(delay->tv_sec, delay->tv_usec)) {
        LOG_RECORD(LOG_CORE, LOG_ERROR, "Fallback delay %lld.%06lld s out of range, no timer set\n",
                   static_cast<long long>(delay->tv_sec), static_cast<long long>(delay->tv_usec));
        return -1;
    }
    if (!orvik_pattern_valid(pattern)) {
        LOG_RECORD(LOG_CORE, LOG_ERROR, "Fallback pattern %d is not a pattern, no timer set\n", pattern);
        return -1;
    }
    // The checks come before any state changes, so a refused request leaves an earlier arming in
    // force.
    if (orvik_delayed_init() != 0)
        return -1;

    orvik_delay_lock();
    delay_args.active = true;
    orvik_copy_text(delay_args.mac, sizeof delay_args.mac, mac);
    delay_args.pattern = pattern;
    uint64_t generation = ++delay_args.generation;
    orvik_delay_unlock();

    // Whole seconds only (checked above: 1..ORVIK_FALLBACK_DELAY_MAX_S).
    int64_t seconds = delay->tv_sec;
    pthread_mutex_lock(&timer.mutex);
    timer.pending = true;
    // Microseconds do not count: 5 s and 900000 us expire after 5000 ms.
    timer.deadline_ms = orvik_monotonic_ms() + seconds * 1000;
    timer.generation = generation;
    // Ends the current wait, so a deadline nearer than the one slept on is noticed at once.
    pthread_cond_signal(&timer.wake);
    pthread_mutex_unlock(&timer.mutex);

    LOG_RECORD(LOG_CORE, LOG_DEBUG, "Timer set for %lld seconds, pattern:%d, mac:%s\n",
               static_cast<long long>(delay->tv_sec), pattern, mac);
    return 0;
}

void orvik_delayed_set_pattern_halt()
{
    if (orvik_delayed_init() != 0)
        return;
    pthread_mutex_lock(&timer.mutex);
    timer.pending = false;
    pthread_cond_signal(&timer.wake);
    pthread_mutex_unlock(&timer.mutex);

    orvik_delay_lock();
    delay_args.active = false;
    ++delay_args.generation; // an expiry already on its way is now stale
    orvik_delay_unlock();
    LOG_RECORD(LOG_SLV, LOG_INFO, "Delayed function execution halted\n");
}

void orvik_delayed_set_pattern_handle(uint64_t generation)
{
    orvik_delay_lock();
    // If arming 7 expires just as a halt raises the number to 8, the handler still arrives with 7
    // and changes nothing.
    if (!delay_args.active || generation != delay_args.generation) {
        LOG_RECORD(LOG_SLV, LOG_WARNING, "delayed fucntion execution not performed\n");
        orvik_delay_unlock();
        return;
    }
    // Runs under the lock, so a concurrent halt or arming waits until the change is complete.
    orvik_apply_pattern_change(delay_args.pattern, delay_args.mac);
    orvik_delay_unlock();
}
