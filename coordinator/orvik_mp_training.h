// Pair training (the 16-combination sweep and its report) and receive
// antenna selection.
#pragma once

#include "orvik_coordinator.h"

extern const int32_t pattern_indeces[ORVIK_PATTERN_COUNT];

// The wait between starting and stopping one measurement (6 s). Tests may
// point it elsewhere.
constexpr uint32_t ORVIK_MEASUREMENT_WAIT_US = 6000000;
extern void (*orvik_measurement_wait)(uint32_t microseconds);

void orvik_mp_training(struct mesh_pair *mp, char *command);
void orvik_dump_training_table(struct mesh_pair *mp, int best_left, int best_right);
void orvik_compute_best_mp_training(struct trained_mesh_pair *tmp);

int32_t orvik_get_double_pattern_index(int32_t left, int32_t right);
float orvik_compute_rx_score(struct trained_mesh_pair *tmp, int pattern, int side);
int orvik_compute_rx_cfun(struct trained_mesh_pair *tmp, struct ath *a, int side);
void orvik_compute_rx_antennas(struct coordinator *c, char *command);
