// A training as the state file shows it, for the trained pairs and the
// running training alike: the sweep's table, the confirmation windows, what
// the coordinator made of each combination measured again, and a pair's
// last trainings. Rows of values under the column lists the document names
// once at its top (docs/state-json.md).
#pragma once

#include <cstdint>

#include "orvik_json.h"
#include "orvik_observations.h"
#include "orvik_records.h"

// The column lists, each written once at the top of the document.
void orvik_state_write_row_columns(orvik_json *w);

// `pattern`, or null when negative (none).
void orvik_state_write_pattern(orvik_json *w, const char *name, int32_t pattern);

// "table" and "reported_patterns": the sweep's entries of `entries` (a
// combination measured again shows its sweep window from `windows`, which
// may be nullptr), the patterns reported looked at among the first `measured`.
void orvik_state_write_table(orvik_json *w, const struct txcs *entries, const orvik_training_windows *windows,
                             int measured);
// "windows": the confirmation windows.
void orvik_state_write_windows(orvik_json *w, const orvik_training_windows &windows);
// "confirmed": per combination measured again, the windows counted and the
// mean: `table`'s entry (the coordinator's), or with `table` nullptr (a
// training still running) the mean of the windows counted so far.
void orvik_state_write_confirmed(orvik_json *w, const orvik_training_windows &windows, const struct txcs *table);
// "history": the pair's last trainings (empty without an observation).
void orvik_state_write_history(orvik_json *w, const orvik_pair_observation *pair);
