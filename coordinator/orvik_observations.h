// What the coordinator observed while running, kept for operators: when
// discovery last ran and which nodes answered, failed commands per node,
// training times and progress with every window, the last trainings of each
// pair and the last receive choices of each interface, and the recent
// failures with their times. Fixed-size tables; when a table is full the
// oldest entry gives way (failures; nodes that are not registered, the one
// heard of longest ago first; the pair trained longest ago) or the newcomer
// is not tracked (receive selections, beyond the registry's size).
//
// Nothing here is cleared but at the coordinator's start: the records span
// retrainings and reloads of the settings.
//
// The hooks are called from the coordinator's own steps; the state file
// (orvik_state_file) reads the tables.
#pragma once

#include <cstdint>

#include "orvik_command_results.h"
#include "orvik_coordinator_config.h"
#include "orvik_records.h"
#include "orvik_utils.h"

constexpr int ORVIK_OBSERVED_NODES = 128;
constexpr int ORVIK_OBSERVED_PAIRS = 128;
constexpr int ORVIK_OBSERVED_RX = 128;
constexpr int ORVIK_OBSERVED_FAILURES = 32;
constexpr int ORVIK_FAILURE_DETAIL_LEN = 128;
constexpr int ORVIK_LOCAL_TIME_LEN = 32;
// Trainings kept per pair, and receive choices per interface.
constexpr int ORVIK_HISTORY_LEN = 8;

// A point in time, as the local calendar time and as monotonic milliseconds
// (which never jump when the clock is set).
struct orvik_moment {
    bool set;
    char local[ORVIK_LOCAL_TIME_LEN]; // "%Y-%m-%dT%H:%M:%S%z"
    int64_t uptime_ms;
};

enum orvik_failure_kind : int32_t {
    ORVIK_FAILURE_NODE_GONE = 0,        // a node answered discovery before and no longer does
    ORVIK_FAILURE_COMMAND = 1,          // a command got no connection, or no "ack" after every repeat
    ORVIK_FAILURE_NODE_TOOL = 2,        // a node answered a measurement without its statistics
    ORVIK_FAILURE_TRAINING_SHORT = 3,   // a pair's sweep ended with measurements missing
};
constexpr int ORVIK_FAILURE_KIND_COUNT = 4;

struct orvik_failure {
    int32_t kind;
    orvik_moment at;
    char node_ip[ORVIK_IP_LEN]; // empty when no single node is concerned
    char detail[ORVIK_FAILURE_DETAIL_LEN];
};

// A node (by IP) that answered discovery or was sent commands.
struct orvik_node_observation {
    char ip[ORVIK_IP_LEN];
    bool answering;          // in the latest discovery's answers
    orvik_moment last_seen;  // latest discovery it answered
    int32_t failed_commands; // since the coordinator started
    orvik_moment last_failed_command;
};

// The latest receive selection of one interface (by MAC).
struct orvik_rx_observation {
    char mac[ORVIK_MAC_LEN];
    char ip[ORVIK_IP_LEN];
    bool single_neighbour; // receives with its transmit pattern; no scores
    float scores[ORVIK_PATTERN_COUNT];
    int32_t chosen;
    orvik_moment at;
    // The latest choices, oldest first: when (monotonic ms) and the pattern.
    int64_t history_at_ms[ORVIK_HISTORY_LEN];
    int32_t history_chosen[ORVIK_HISTORY_LEN];
    int32_t history_count;
};

// A pair's training measures at most its sweep and every confirmation window.
constexpr int ORVIK_OBSERVED_WINDOWS = ORVIK_TXCS_ENTRIES + ORVIK_CONFIRM_WINDOWS_MAX;

// One measurement window of a pair's training.
struct orvik_window_observation {
    int32_t at_ms;         // when it ended, since the training started (monotonic)
    float rate_L;          // moving averages (kbit/s) as the ends reported them
    float rate_R;
    uint8_t combination;   // table index: left pattern + 4 x right pattern
    bool confirmation;     // an extra window after the sweep
    bool complete;         // both ends reported statistics and no command failed
    bool counted;          // the training's mean of its combination takes it
};
// The state file digests the records' bytes.
static_assert(sizeof(orvik_window_observation) == 16);

// The windows of one training, in the order they were measured.
struct orvik_training_windows {
    int32_t count;
    orvik_window_observation window[ORVIK_OBSERVED_WINDOWS];
};

// One finished training of a pair, as the coordinator chose after it.
struct orvik_training_record {
    int64_t at_ms;        // when its sweep started (monotonic)
    int32_t combination;  // the table entry holding the patterns chosen; -1 when none does
    float chosen_kbps;    // that entry's two-way sum (0 without one)
    float omni_kbps;      // the all-omni entry's two-way sum
};

// Training of one pair (by key).
struct orvik_pair_observation {
    char key[ORVIK_KEY_LEN];
    orvik_moment trained_at; // when its latest sweep started
    int32_t steps_done;
    int32_t steps_complete; // measurements for which both ends reported statistics
    orvik_training_windows windows; // of its latest finished training
    uint32_t training_number; // of its latest training, counting every pair's (the oldest has the lowest)
    bool awaiting_choice;   // trained; its choice is not in the history yet
    orvik_training_record history[ORVIK_HISTORY_LEN]; // oldest first
    int32_t history_count;
};

struct orvik_training_progress {
    bool in_progress;
    char key[ORVIK_KEY_LEN];
    int32_t steps_done; // sweep measurements, then confirmation windows
    int32_t steps;      // the sweep's 16 and the confirmation windows planned
    orvik_moment started;
    orvik_training_windows windows; // measured so far
};

struct orvik_observations {
    // Raised by every hook: readers that kept what they made from these
    // tables know from it whether to look again.
    uint32_t generation;
    orvik_moment started;
    orvik_moment last_discovery;
    int32_t answering_interfaces;
    orvik_node_observation nodes[ORVIK_OBSERVED_NODES];
    int32_t node_count;
    orvik_rx_observation rx[ORVIK_OBSERVED_RX];
    int32_t rx_count;
    orvik_pair_observation pairs[ORVIK_OBSERVED_PAIRS];
    int32_t pair_count;
    orvik_training_progress training;
    uint32_t trainings_started; // every pair's, since the start
    int32_t stage_pairs;      // pairs the running training stage trains; 0 when none runs
    int32_t stage_pairs_done; // those of them finished
    orvik_failure failures[ORVIK_OBSERVED_FAILURES]; // ring, oldest overwritten
    int32_t failure_next;
    int64_t failure_total;
    int64_t failure_totals[ORVIK_FAILURE_KIND_COUNT];
};

const orvik_observations *orvik_observed();
// Clears everything; the coordinator's start.
void orvik_observations_reset();

orvik_moment orvik_moment_now();
const char *orvik_failure_kind_name(int32_t kind);
// The i-th recorded failure, oldest first, or nullptr beyond the last one kept.
const orvik_failure *orvik_observed_failure(int32_t i);
const orvik_node_observation *orvik_observed_node(const char *ip);
const orvik_rx_observation *orvik_observed_rx(const char *mac);
const orvik_pair_observation *orvik_observed_pair(const char *key);

// ---- Hooks -------------------------------------------------------------

// After the registry was rebuilt from discovery answers.
void orvik_observe_discovery(struct coordinator *c);
// A command that ended without "ack" (result of the transport, not 0) after
// `tries` exchanges; `node_skipped`: its node is sent nothing more this pass.
void orvik_observe_command_failure(const char *destination, int code, int result,
                                   int tries = 1 + ORVIK_COMMAND_REPEATS, bool node_skipped = false);
// A measurement reply from `node_ip` without a statistics line for `peer_mac`.
void orvik_observe_missing_statistics(const char *node_ip, const char *peer_mac);
// A training stage of `pairs` pairs starts; 0 when the stage ends.
void orvik_observe_training_stage(int32_t pairs);
// `confirmation_windows`: the windows planned after the sweep (0: none).
void orvik_observe_pair_training_start(const struct mesh_pair *mp, int32_t confirmation_windows = 0);
// After measurement `step` (0..15) of the pair being trained.
void orvik_observe_training_step(const struct mesh_pair *mp, int step);
// After a window of the pair being trained measured `combination` (0..15),
// before its table entry is changed again: its rates are read from
// mp->txcs[combination]. A confirmation window also advances the progress.
void orvik_observe_window(const struct mesh_pair *mp, int combination, bool confirmation);
// Whether the window observed last was complete (both ends reported
// statistics and no command of it failed).
bool orvik_observed_window_complete();
// Whether the window observed last counts in its combination's mean: every
// sweep window does (it is the table's entry), a confirmation window only
// when complete (one that measured nothing would drag a good combination
// down). The training and the state file both ask here.
bool orvik_observed_window_counts();
void orvik_observe_pair_training_end(const struct mesh_pair *mp);
// After the choices of a training stage were made (every trained pair's
// transmit patterns set from its table): each pair trained in it adds its
// training to its history.
void orvik_observe_choices(const struct coordinator *c);
void orvik_observe_rx_choice(const struct ath *a, bool single_neighbour);

// The table entry holding the pair's transmit patterns, as the training table
// report marks it; -1 when none does (or the pair has no table).
int orvik_chosen_entry(const struct trained_mesh_pair *tmp);
// The criterion the choice is made by: the sum of both directions' moving averages.
double orvik_two_way_sum(const struct txcs &entry);
