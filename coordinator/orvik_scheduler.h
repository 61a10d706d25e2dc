// The training scheduler: whether a full retraining is due in this pass.
#pragma once

#include <cstdint>

#include "orvik_coordinator_config.h"

constexpr int ORVIK_TRAINING_DUE = 0;
constexpr int ORVIK_TRAINING_NOT_DUE = -1;

// ORVIK_TRAINING_DUE when a full retraining is due now, ORVIK_TRAINING_NOT_DUE
// otherwise.
int orvik_check_training_time(int32_t *last_check_hour, int32_t *period_start_minute,
                              coordinator_options *options, int32_t *schedule_state);
// Writes the local time of day as "%H:%M:%S"; the scheduler's only clock.
// Tests may point it elsewhere.
extern void (*orvik_read_local_time)(char *buffer);
