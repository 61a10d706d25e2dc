// The confirmed training's arithmetic: which combinations of a swept pair
// are measured again and in which order, how the windows of a combination
// combine, and whether a retrained pair keeps the combination it holds
// (hysteresis). Plain functions on plain records; no node is talked to here.
#pragma once

#include <cstdint>

#include "orvik_records.h"

// Windows one combination can have: its sweep window and the extra ones.
constexpr int ORVIK_WINDOWS_PER_COMBINATION_MAX = 1 + 16;
// Combinations of the sweep that may be measured again (the leading ones
// by two-way sum; fewer when the rest are clearly behind).
constexpr int ORVIK_CONFIRM_FINALISTS = 3;
// How far apart two means must be, in standard errors of their difference,
// before the lower one is out of doubt.
constexpr double ORVIK_CONFIRM_DOUBT = 2.5;
// Differences below this share of the best mean are not worth a window
// (nor a change of a held combination): an indifference zone.
constexpr double ORVIK_CONFIRM_INDIFFERENCE = 0.02;
// The spread of a window read from the sweep: this many times the root
// mean square of the windows' drift (exponential average against mean).
constexpr double ORVIK_CONFIRM_DRIFT_FACTOR = 2.0;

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

// What a combination is judged by: the two-way sum, or the rate one end
// reported (the left node's report, `_L`, is the rate it sent to the right).
enum orvik_window_measure : int32_t { ORVIK_MEASURE_SUM = 0, ORVIK_MEASURE_L = 1, ORVIK_MEASURE_R = 2 };

// Adds one window to combination `index`; ignored when it is full.
void orvik_add_window(orvik_pair_windows *windows, int index, float rate_L, float rate_R);
// Mean of the combination's windows in one direction (0 without windows).
float orvik_window_mean_L(const orvik_combination_windows &c);
float orvik_window_mean_R(const orvik_combination_windows &c);
// Two-way mean (sum of the two directions' means).
double orvik_window_mean_sum(const orvik_combination_windows &c);
double orvik_window_mean(const orvik_combination_windows &c, int measure);

// The `finalists` leading combinations by two-way sum of the sweep table
// (ties: the lower index first) into `out`, best first. A `held` index
// (0..15, the pair's current combination; -1 none) that is not among them
// takes the last place, so that hysteresis compares like with like.
// Returns how many were written (at most `finalists`, at most 16).
int orvik_rank_finalists(const struct txcs *table, int finalists, int held, int32_t *out);

// The combinations of the receive row through combination `chosen`, for
// one end: for the left end (`left_end`) (p, chosen's right pattern), for
// the right end (chosen's left pattern, p), p = 0..3, into `out` (room
// for 4). Returns 4.
int orvik_receive_row(int chosen, bool left_end, int32_t *out);

// Standard deviation of one window's `measure` read from the sweep alone:
// ORVIK_CONFIRM_DRIFT_FACTOR (`drift_factor`) times the root mean square,
// over the 16 windows, of the exponential average of the window's last
// seconds against its mean. A still link's windows do not drift (0: the
// sweep decides); a fading one's do, roughly in proportion to how much
// windows of one combination differ.
double orvik_sweep_window_spread(const struct txcs *table, int measure, double drift_factor);

// Standard deviation of one window's `measure` around its combination's
// mean, pooled over every combination with two windows or more (their
// degrees of freedom in `degrees` when given); -1 when no combination has two.
double orvik_pooled_spread(const orvik_pair_windows &windows, int measure, int *degrees);
double orvik_pooled_window_spread(const orvik_pair_windows &windows);

// The spread to judge doubt by: the pooled spread of repeated windows once
// it has two degrees of freedom, until then the larger of it and the
// sweep's `sweep_spread`.
double orvik_judged_spread(const orvik_pair_windows &windows, int measure, double sweep_spread);

// Of the `count` combinations in `candidates`, those still in doubt against
// the one with the best mean by `measure` (that one first, then in their
// order): a combination stays while it could be ahead of the best by more
// than `indifference` of the best's mean, `doubt` standard errors of the
// difference of the two means (`spread` the standard deviation of one
// window) being the room for error. Returns how many were written to `out`
// (which must not be `candidates`).
int orvik_in_doubt(const orvik_pair_windows &windows, const int32_t *candidates, int count, int measure, double spread,
                   double doubt, double indifference, int32_t *out);

// The combination of `candidates` to measure next: the one with the fewest
// windows (ties: the earlier one), so a combination's windows lie as far
// apart as the candidates allow.
int orvik_next_window(const orvik_pair_windows &windows, const int32_t *candidates, int count);

// The best two-way mean among the combinations measured again (two windows
// or more); -1 when none is.
int orvik_best_confirmed(const orvik_pair_windows &windows);

// The combination a confirmed pair takes: the best two-way mean of the
// combinations measured again, unless the pair holds `held` (-1: nothing
// held; a held combination that was not measured again is not held any
// more) and the best does not beat it by the margin: the standard error of
// the two means' difference measured in this training (pooled window
// spread), at most `indifference` of the best's mean. `fallback` when
// nothing was measured again.
int orvik_confirmed_choice(const orvik_pair_windows &windows, int held, int fallback, double indifference,
                           double *margin_out);

// ---- The choices held between trainings -------------------------------------

// Pairs whose choices are kept; beyond it the pair trained longest ago gives way.
constexpr int ORVIK_HELD_CHOICES = 256;

// Records the combination chosen for pair `key` in its latest training;
// `settled` (every window of the training measured) makes it the choice
// the pair holds for hysteresis too. Using an entry keeps it.
void orvik_remember_choice(const char *key, int32_t left, int32_t right, bool settled);
// The combination chosen in pair `key`'s latest training: true and both
// patterns, or false.
bool orvik_recall_choice(const char *key, int32_t *left, int32_t *right);
// The combination pair `key` holds (its latest settled choice).
bool orvik_recall_held(const char *key, int32_t *left, int32_t *right);
void orvik_forget_choices();
