// Mesh pair generation from the nodes' neighbour lists, and the topology
// check of "-e" that compares the current pairs with the trained ones.
#pragma once

#include "orvik_coordinator_state.h"

// orvik_mesh_pair_change
constexpr int ORVIK_PAIRS_SAME = 0;
constexpr int ORVIK_PAIRS_CHANGED = 1;
// orvik_check_topology_mesh
constexpr int ORVIK_TOPOLOGY_CHANGED = 0;
constexpr int ORVIK_TOPOLOGY_SAME = -1; // also when there is no coordinator record

void orvik_define_mesh_pairs(struct coordinator *c, bool *new_mesh_pairs);
int orvik_meshpair_generation_table_create(struct coordinator *c, bool *new_mesh_pairs);
int orvik_check_topology_mesh(struct coordinator *c, bool *topology_changed, bool *rx_update_needed);
// Marks the pairs already trained and the trained pairs still present;
// ORVIK_PAIRS_CHANGED when pairs appeared or went away, else ORVIK_PAIRS_SAME.
int orvik_mesh_pair_change(struct coordinator *c, bool *rx_update_needed);
