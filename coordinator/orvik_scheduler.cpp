// Training scheduler: full retraining at the configured start hour each day
// and, with a frequency configured, periodically after it.
#include "orvik_scheduler.h"
#include "orvik_text.h"
#include "orvik_utils.h"

void (*orvik_read_local_time)(char *buffer) = print_systime;

// Splits "%H:%M:%S" into hour and minute. False unless three numbers are read.
static bool read_hour_minute(int32_t *hour, int32_t *minute)
{
    char text[ORVIK_TIME_TEXT_LEN] = {};
    orvik_read_local_time(text);
    text[sizeof text - 1] = '\0';
    int32_t second = 0;
    const char *p = text;
    if (orvik_scan_int(p, hour, &p) != 1 || *p++ != ':')
        return false;
    if (orvik_scan_int(p, minute, &p) != 1 || *p++ != ':')
        return false;
    return orvik_scan_int(p, &second, &p) == 1;
}

static void log_schedule(const coordinator_options *options)
{
    LOG_RECORD(LOG_CORE, LOG_INFO, "Start training hour - Training frequency (H:%d M:%d)\n",
               options->training_start_hour, options->training_frequency_minutes);
}

int orvik_check_training_time(int32_t *last_check_hour, int32_t *period_start_minute, coordinator_options *options,
                              int32_t *schedule_state)
{
    LOG_RECORD(LOG_CORE, LOG_INFO, ">>>>>>>>>>>>>>> %s\n", "orvik_check_training_time");
    if (last_check_hour == nullptr || period_start_minute == nullptr || options == nullptr ||
        schedule_state == nullptr) {
        LOG_RECORD(LOG_CORE, LOG_ERROR, "NULL pointer exception for training schedule\n");
        return ORVIK_TRAINING_NOT_DUE;
    }
    int32_t hour = 0;
    int32_t minute = 0;
    if (!read_hour_minute(&hour, &minute))
        return ORVIK_TRAINING_NOT_DUE;
    if (*schedule_state == 0) {
        *last_check_hour = hour;
        LOG_RECORD(LOG_CORE, LOG_INFO, "First Training not done!\n");
        return ORVIK_TRAINING_NOT_DUE;
    }
    const int32_t start_hour = options->training_start_hour;
    const int32_t frequency = options->training_frequency_minutes;
    if ((start_hour != 0 || frequency != 0) && hour != start_hour && *schedule_state == 1) {
        LOG_RECORD(LOG_CORE, LOG_INFO, "Training start hour not reached\n");
        log_schedule(options);
        // Recording the hour here too makes the start-hour retraining repeat
        // every day instead of only on the first entry into that hour.
        *last_check_hour = hour;
        return ORVIK_TRAINING_NOT_DUE;
    }
    int result = ORVIK_TRAINING_NOT_DUE;
    if (*last_check_hour != start_hour && hour == start_hour) {
        LOG_RECORD(LOG_CORE, LOG_INFO, "Start training at (H:%d M:%d) -> retrain!\n", hour, minute);
        LOG_RECORD(LOG_CORE, LOG_INFO, "Training triggered by configured start hour\n");
        log_schedule(options);
        result = ORVIK_TRAINING_DUE;
        if (frequency > 0) {
            *schedule_state = 2;
            *period_start_minute = minute;
        }
    }
    // A frequency edited to 0 after periodic retraining was armed disables
    // the periodic trigger.
    if (*schedule_state == 2 && frequency > 0 && (static_cast<int64_t>(minute) - *period_start_minute) % frequency == 0) {
        LOG_RECORD(LOG_CORE, LOG_INFO, "Start training at (H:%d M:%d) -> retrain!\n", hour, minute);
        LOG_RECORD(LOG_CORE, LOG_INFO, "Training triggered by periodicity\n");
        log_schedule(options);
        result = ORVIK_TRAINING_DUE;
    }
    *last_check_hour = hour;
    return result;
}
