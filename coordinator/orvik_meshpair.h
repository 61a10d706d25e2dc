// Mesh pair table: links, pairs and trained pairs, their keys and flushes.
#pragma once

#include "orvik_coordinator_state.h"

// Declares the steps in which a pair comes about: create links, generate a key, find it, add the
// pair, copy it as trained. Most int results are 0 or -1, but the find gives 1 for a hit and the
// ath check gives a side.
int orvik_mesh_pair_find(struct coordinator *c, const char *key);
int orvik_mesh_pair_link_create(struct coordinator *c, struct ath *a, struct neighbour *n);
int orvik_generate_mesh_pair_key(char *key, struct ath *a, struct ath *b);
int orvik_split_meshkey(const char *key, char *mac1, char *mac2);
int orvik_mesh_pair_add(struct coordinator *c, struct ath *a, struct ath *b, const char *key, int radio_index);
int orvik_trained_mesh_pair_add(struct coordinator *c, struct mesh_pair *mp);
void orvik_check_trained_mesh_pair(struct coordinator *c);
int orvik_add_allow_mac_for_mesh_pair(struct coordinator *c);
int orvik_check_ath_in_mesh_pair(struct trained_mesh_pair *tmp, struct ath *a);
void orvik_flush_trained_mesh_pairs(struct coordinator *c);
void orvik_flush_mesh_pairs(struct coordinator *c);
