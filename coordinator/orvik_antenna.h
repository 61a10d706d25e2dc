// Pushing antenna patterns to both ends of a pair.
#pragma once

#include "orvik_records.h"

void orvik_set_best_antenna_pattern(struct trained_mesh_pair *tmp, char *command);
void orvik_set_default_antenna_pattern(struct mesh_pair *mp);
void orvik_set_manual_antenna_pattern(struct mesh_pair *mp, char *command, int left_pattern, int right_pattern);
