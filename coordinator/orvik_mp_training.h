// Pair training: the 16-combination sweep of one mesh pair, its training
// table report, and the choice of the best combination of a trained pair.
#pragma once

#include <cstdint>

#include "orvik_records.h"
#include "orvik_training_fallback.h"

extern const int32_t pattern_indeces[ORVIK_PATTERN_COUNT];

void orvik_mp_training(struct mesh_pair *mp, char *command);
void orvik_dump_training_table(struct mesh_pair *mp, int best_left, int best_right);
void orvik_compute_best_mp_training(struct trained_mesh_pair *tmp);
