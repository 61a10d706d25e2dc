// Pair training: the 16-combination sweep of one mesh pair, its training
// table report, and the choice of the best combination of a trained pair.
#pragma once

#include <cstdint>

#include "orvik_records.h"
#include "orvik_training_fallback.h"

extern const int32_t pattern_indeces[ORVIK_PATTERN_COUNT];

// The confirmed training: extra measurement windows per pair after its
// sweep, from the setting `training_confirm_windows` (0: off, the sweep
// alone decides, exactly as without the setting).
void orvik_set_confirm_windows(int32_t windows);
int32_t orvik_confirm_windows();
// How many of the sweep's leading combinations the extra windows go to
// (ORVIK_CONFIRM_FINALISTS; the evaluator varies it).
extern int32_t orvik_confirm_finalists;
// Whether an end with more than one neighbour gets the patterns of its
// receive row that are in doubt measured again (the evaluator varies it).
extern bool orvik_confirm_receive_rows;
// Whether, with the confirmed training on, a node's receive score for a
// pattern uses every row of the pair's table instead of the row its peer
// sends on (the evaluator varies it).
extern bool orvik_confirm_receive_all_rows;
// Doubt threshold, the sweep's drift factor and the indifference zone
// (ORVIK_CONFIRM_DOUBT, ORVIK_CONFIRM_DRIFT_FACTOR,
// ORVIK_CONFIRM_INDIFFERENCE; the evaluator varies them).
extern double orvik_confirm_doubt;
extern double orvik_confirm_drift_factor;
extern double orvik_confirm_indifference;

void orvik_mp_training(struct mesh_pair *mp, char *command);
void orvik_dump_training_table(struct mesh_pair *mp, int best_left, int best_right);
void orvik_compute_best_mp_training(struct trained_mesh_pair *tmp);
