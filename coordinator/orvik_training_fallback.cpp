#include "orvik_training_fallback.h"

#include <cerrno>
#include <ctime>

#include "orvik_utils.h"

static void sleep_microseconds(uint32_t microseconds)
{
    timespec remaining{static_cast<time_t>(microseconds / 1000000u),
                       static_cast<long>((microseconds % 1000000u) * 1000u)};
    while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
}

void (*orvik_measurement_wait)(uint32_t microseconds) = sleep_microseconds;

static bool fallback_pending = false;
static int64_t fallback_deadline_ms = 0;

void orvik_note_fallback_armed(int delay_s)
{
    // Taken after the command returned: the node arms before it acknowledges,
    // so this is never earlier than the arming itself.
    int64_t deadline = orvik_monotonic_ms() + static_cast<int64_t>(delay_s) * 1000 + ORVIK_FALLBACK_MARGIN_MS;
    if (!fallback_pending || deadline > fallback_deadline_ms)
        fallback_deadline_ms = deadline;
    fallback_pending = true;
}

void orvik_wait_for_training_fallbacks()
{
    if (!fallback_pending)
        return;
    fallback_pending = false;
    int64_t remaining_ms = fallback_deadline_ms - orvik_monotonic_ms();
    if (remaining_ms <= 0)
        return;
    LOG_RECORD(LOG_TR, LOG_INFO, "Waiting %lld ms for the training fallbacks to expire\n",
               static_cast<long long>(remaining_ms));
    // The deadline is at most a few seconds away, far below the 32-bit limit.
    orvik_measurement_wait(static_cast<uint32_t>(remaining_ms) * 1000u);
}
