// Receive antenna selection: a score per pattern from the trained pairs'
// tables, the choice for each interface, and pushing it to the nodes.
#pragma once

#include "orvik_coordinator_state.h"

int32_t orvik_get_double_pattern_index(int32_t left, int32_t right);
float orvik_compute_rx_score(struct trained_mesh_pair *tmp, int pattern, int side);
int orvik_compute_rx_cfun(struct trained_mesh_pair *tmp, struct ath *a, int side);
void orvik_compute_rx_antennas(struct coordinator *c, char *command);
