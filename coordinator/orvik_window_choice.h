// The confirmed training's arithmetic: which combinations of a swept pair
// are measured again and in which order, how the windows of a combination
// combine, and whether a retrained pair keeps the combination it holds
// (hysteresis). Plain functions on plain records; no node is talked to here.
#pragma once

#include <cstdint>

#include "orvik_records.h"

// Windows one combination can have: its sweep window and the extra ones.
constexpr int ORVIK_WINDOWS_PER_COMBINATION_MAX = 1 + 16;
// Finalists measured again when a pair is confirmed (the leading
// combinations of the sweep; see the README's evaluation section).
constexpr int ORVIK_CONFIRM_FINALISTS = 3;

// Every window measured for one combination, per direction (moving
// averages in kbit/s as the nodes reported them).
struct orvik_combination_windows {
    int32_t count;
    float rate_L[ORVIK_WINDOWS_PER_COMBINATION_MAX];
    float rate_R[ORVIK_WINDOWS_PER_COMBINATION_MAX];
};

struct orvik_pair_windows {
    orvik_combination_windows combination[ORVIK_TXCS_ENTRIES];
};

// Adds one window to combination `index`; ignored when it is full.
void orvik_add_window(orvik_pair_windows *windows, int index, float rate_L, float rate_R);
// Mean of the combination's windows in one direction (0 without windows).
float orvik_window_mean_L(const orvik_combination_windows &c);
float orvik_window_mean_R(const orvik_combination_windows &c);
// Two-way mean (sum of the two directions' means).
double orvik_window_mean_sum(const orvik_combination_windows &c);

// The `finalists` leading combinations by two-way sum of the sweep table
// (ties: the lower index first) into `out`, best first. A `held` index
// (0..15, the pair's current combination; -1 none) that is not among them
// takes the last place, so that hysteresis compares like with like.
// Returns how many were written (at most `finalists`, at most 16).
int orvik_rank_finalists(const struct txcs *table, int finalists, int held, int32_t *out);

// Adds to the `count` finalists in `out` (room for 16) the two
// combinations of the receive row through combination `leader` that serve
// one end's reception best: for the left end (`left_end`) the combinations
// (p, leader's right pattern) by the rate the left end receives, for the
// right end (leader's left pattern, p) by the rate the right end receives,
// as the receive selection scores them. Returns the new count.
int orvik_add_receive_row(const struct txcs *table, int leader, bool left_end, int32_t *out, int count);

// Which finalist (position 0..finalist_count-1) extra window `window`
// measures: forward, then backward, then forward again (A B B A ...), so a
// steady drift weighs on every finalist alike.
int orvik_confirmation_slot(int window, int finalist_count);

// Standard deviation of one two-way window around its combination's mean,
// pooled over every combination with two windows or more; -1 when no
// combination has two.
double orvik_pooled_window_spread(const orvik_pair_windows &windows);

// The combination a confirmed pair takes: the best two-way mean, unless the
// pair holds `held` (-1: nothing held) and the best does not beat it by the
// margin measured in this training (the pooled window spread times the
// standard error factor of the two means' difference).
int orvik_confirmed_choice(const orvik_pair_windows &windows, int held, double *margin_out);

// ---- The choices held between trainings -------------------------------------

// Remembers the combination chosen for pair `key`; a full memory forgets
// its oldest entry.
void orvik_remember_choice(const char *key, int32_t left, int32_t right);
// The remembered combination of pair `key`: true and both patterns, or false.
bool orvik_recall_choice(const char *key, int32_t *left, int32_t *right);
void orvik_forget_choices();
