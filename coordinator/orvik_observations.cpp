/*
 * Collects in one static record what the coordinator has seen of its nodes, pairs, receive
 * choices, failures and trainings, and hands it out through const pointers. A training runs from
 * its start hook through its windows and steps to its end hook, and orvik_observe_choices then
 * adds the outcome to the pair's history. Whether a measurement is complete is judged by comparing
 * the running failure total with a mark taken when the measurement began. Tables of nodes and
 * pairs make room when full by dropping an old entry, which shifts those behind it, so entry
 * pointers should not be held across hooks.
 */
#include "orvik_observations.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "orvik_command_results.h"
#include "orvik_coordinator_state.h"
#include "orvik_protocol.h"
#include "orvik_text.h"
#include "orvik_utils.h"

// Registered nodes always find room, with as much again for those gone.
static_assert(ORVIK_DISCOVERY_NODES_MAX * 2 <= ORVIK_OBSERVED_NODES);

static orvik_observations observed;
// Failures counted when the current measurement step began: a step during
// which the count grew is missing data.
static int64_t failures_at_step_start = 0;
// The same for the windows, which the sweep's steps and the confirmation
// both observe.
static int64_t failures_at_window_start = 0;
// Verdict on the latest window, kept for the two getters below; false until a window has been
// observed.
static bool last_window_complete = false;
static bool last_window_counts = false;

// Every hook calls this first: something may change.
static void touch()
{
    ++observed.generation;
}

const orvik_observations *orvik_observed()
{
    return &observed;
}

void orvik_observations_reset()
{
    // A new generation, so that nothing made from the old tables is taken as current.
    const uint32_t generation = observed.generation + 1;
    // Clears the generation along with the tables, which is why it was saved first and is put back
    // on the next line.
    observed = orvik_observations{};
    observed.generation = generation;
    // The failure total is zero again, so the marks must follow: a mark left at 7 would make the
    // next step or window look incomplete although nothing had failed.
    failures_at_step_start = 0;
    failures_at_window_start = 0;
    last_window_complete = false;
    last_window_counts = false;
    observed.started = orvik_moment_now();
}

orvik_moment orvik_moment_now()
{
    orvik_moment moment{};
    moment.set = true;
    // The monotonic reading serves for differences and for ranking entries by age, which a change
    // of the wall clock must not upset; the local text is only formatted from the wall clock.
    moment.uptime_ms = orvik_monotonic_ms();
    const time_t wall = time(nullptr);
    struct tm local {};
    // After strftime returns 0 the buffer's contents are unspecified, so the text is emptied
    // rather than left half written.
    if (localtime_r(&wall, &local) == nullptr ||
        strftime(moment.local, sizeof moment.local, "%Y-%m-%dT%H:%M:%S%z", &local) == 0)
        moment.local[0] = '\0';
    return moment;
}

const char *orvik_failure_kind_name(int32_t kind)
{
    static const char *const names[ORVIK_FAILURE_KIND_COUNT] = {"node_gone", "command_failed", "node_tool_failure",
                                                                "training_cut_short"};
    return kind >= 0 && kind < ORVIK_FAILURE_KIND_COUNT ? names[kind] : "unknown";
}

const orvik_failure *orvik_observed_failure(int32_t i)
{
    // The total goes on counting after the ring is full, so the number of entries that can be read
    // is capped at the ring's size.
    const int64_t kept = observed.failure_total < ORVIK_OBSERVED_FAILURES ? observed.failure_total
                                                                         : ORVIK_OBSERVED_FAILURES;
    if (i < 0 || i >= kept)
        return nullptr;
    // The oldest kept entry is where the next one will go once the ring is full.
    const int32_t oldest = kept < ORVIK_OBSERVED_FAILURES ? 0 : observed.failure_next;
    // Index 0 is the oldest kept failure. In a ring of 4 after 6 failures, failure_next is 2:
    // index 0 gives slot 2, the third failure, and index 3 gives slot (2 + 3) % 4 = 1, the sixth.
    return &observed.failures[(oldest + i) % ORVIK_OBSERVED_FAILURES];
}

static void record_failure(int32_t kind, const char *node_ip, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

static void record_failure(int32_t kind, const char *node_ip, const char *format, ...)
{
    touch();
    orvik_failure &entry = observed.failures[observed.failure_next];
    // The slot may hold an older failure once the ring has wrapped, so it is cleared before it is
    // filled.
    entry = orvik_failure{};
    entry.kind = kind;
    entry.at = orvik_moment_now();
    orvik_copy_text(entry.node_ip, sizeof entry.node_ip, node_ip != nullptr ? node_ip : "");
    va_list arguments;
    va_start(arguments, format);
    // Text longer than the field is cut, still with its terminating zero.
    vsnprintf(entry.detail, sizeof entry.detail, format, arguments);
    va_end(arguments);
    observed.failure_next = (observed.failure_next + 1) % ORVIK_OBSERVED_FAILURES;
    // Steps and windows compare this total with their marks, so a failure of any node, even one
    // outside the pair in training, makes the running measurement incomplete.
    ++observed.failure_total;
    if (kind >= 0 && kind < ORVIK_FAILURE_KIND_COUNT)
        ++observed.failure_totals[kind];
}

// ---- Lookups ---------------------------------------------------------------

template <typename Entry, int N, std::size_t Len>
static Entry *find_by(Entry (&table)[N], int32_t count, char (Entry::*field)[Len], const char *name)
{
    if (name == nullptr)
        return nullptr;
    // The comparison is bounded by Len, the size of the field itself, which the compiler takes
    // from the member pointer.
    for (int32_t i = 0; i < count && i < N; ++i)
        if (std::strncmp(table[i].*field, name, Len) == 0)
            return &table[i];
    return nullptr;
}

// The entry named `name`, added when missing and there is room; nullptr when full.
template <typename Entry, int N, std::size_t Len>
static Entry *find_or_add(Entry (&table)[N], int32_t *count, char (Entry::*field)[Len], const char *name)
{
    Entry *entry = find_by(table, *count, field, name);
    if (entry != nullptr || name == nullptr || *count >= N)
        return entry;
    // The slot can still hold a copy of an entry that find_or_make_room moved down, so it is reset
    // before the name goes in.
    entry = &table[(*count)++];
    *entry = Entry{};
    orvik_copy_text(entry->*field, Len, name);
    return entry;
}

// When a node was last heard of: its latest answer or failed command.
static int64_t last_heard_ms(const orvik_node_observation &node)
{
    // A node with neither moment set ranks below every dated one and is therefore forgotten first.
    int64_t heard = INT64_MIN;
    if (node.last_seen.set)
        heard = node.last_seen.uptime_ms;
    if (node.last_failed_command.set && node.last_failed_command.uptime_ms > heard)
        heard = node.last_failed_command.uptime_ms;
    return heard;
}

// The entry named `name`, added when missing. A full table makes room by
// forgetting the entry of the lowest rank (`rank` gives it, and false for an
// entry that must stay); the others keep their order, which the state file
// lists them in. nullptr when every entry must stay.
template <typename Entry, int N, std::size_t Len, typename Rank>
static Entry *find_or_make_room(Entry (&table)[N], int32_t *count, char (Entry::*field)[Len], const char *name,
                                Rank rank)
{
    Entry *entry = find_or_add(table, count, field, name);
    if (entry != nullptr || name == nullptr)
        return entry;
    int32_t lowest = -1;
    int64_t lowest_rank = 0;
    for (int32_t i = 0; i < *count; ++i) {
        int64_t value = 0;
        // The strict comparison keeps the earlier of two equal ranks: with ranks 50, 20, 20 the
        // entry at index 1 goes.
        if (rank(table[i], &value) && (lowest < 0 || value < lowest_rank)) {
            lowest = i;
            lowest_rank = value;
        }
    }
    if (lowest < 0)
        return nullptr;
    // Closes the gap by moving down the entries behind it: with 5 entries and lowest at 1, the 5 -
    // 1 - 1 = 3 last ones move. The count is still the old one here, so it must be lowered after
    // the move.
    std::memmove(&table[lowest], &table[lowest + 1], sizeof table[0] * static_cast<std::size_t>(*count - lowest - 1));
    --*count;
    return find_or_add(table, count, field, name);
}

// The node entry for `ip`, added when missing. A full table forgets the node
// heard of longest ago among those not registered now; a registered node is
// never forgotten, so replies cannot push one out.
static orvik_node_observation *node_entry(const struct coordinator *c, const char *ip)
{
    return find_or_make_room(observed.nodes, &observed.node_count, &orvik_node_observation::ip, ip,
                             [c](const orvik_node_observation &node, int64_t *rank) {
                                 *rank = last_heard_ms(node);
                                 return !orvik_ath_ip_registered(c, node.ip);
                             });
}

// The pair entry for `key`, added when missing. A full table forgets the pair
// trained longest ago (with its history), never the one in training: pairs
// still in the mesh are retrained and so stay.
static orvik_pair_observation *pair_entry(const char *key)
{
    return find_or_make_room(observed.pairs, &observed.pair_count, &orvik_pair_observation::key, key,
                             [](const orvik_pair_observation &pair, int64_t *rank) {
                                 *rank = pair.training_number;
                                 return !observed.training.in_progress ||
                                        std::strncmp(pair.key, observed.training.key, sizeof pair.key) != 0;
                             });
}

const orvik_node_observation *orvik_observed_node(const char *ip)
{
    return find_by(observed.nodes, observed.node_count, &orvik_node_observation::ip, ip);
}

const orvik_rx_observation *orvik_observed_rx(const char *mac)
{
    return find_by(observed.rx, observed.rx_count, &orvik_rx_observation::mac, mac);
}

const orvik_pair_observation *orvik_observed_pair(const char *key)
{
    return find_by(observed.pairs, observed.pair_count, &orvik_pair_observation::key, key);
}

// ---- Hooks -----------------------------------------------------------------

void orvik_observe_discovery(struct coordinator *c)
{
    touch();
    if (c == nullptr)
        return;
    observed.last_discovery = orvik_moment_now();
    observed.answering_interfaces = c->ath_count;
    // Runs before new nodes are entered, because it needs the answering flags of the previous
    // discovery, and adding a node may remove another's entry.
    for (int32_t i = 0; i < observed.node_count; ++i) {
        orvik_node_observation &node = observed.nodes[i];
        const bool was_answering = node.answering;
        node.answering = false;
        SA_LIST_FOR_EACH(a, &c->ath_list, struct ath, list)
        {
            if (std::strncmp(a->ip, node.ip, sizeof node.ip) == 0)
                node.answering = true;
        }
        // Only the change from answering to silent is recorded, so a node that stays away for
        // three discoveries adds one failure, not three.
        if (was_answering && !node.answering)
            record_failure(ORVIK_FAILURE_NODE_GONE, node.ip, "node %s no longer answers discovery", node.ip);
    }
    SA_LIST_FOR_EACH(a, &c->ath_list, struct ath, list)
    {
        // Interfaces that share an address meet the same entry, so there can be fewer nodes than
        // answering interfaces.
        orvik_node_observation *node = node_entry(c, a->ip);
        if (node == nullptr)
            continue;
        node->answering = true;
        node->last_seen = observed.last_discovery;
    }
}

void orvik_observe_command_failure(const char *destination, int code, int result, int tries, bool node_skipped)
{
    touch();
    // A node not yet in the table is entered here too, so one that has only ever failed still
    // shows up. A null destination yields no entry, but the failure is recorded all the same.
    orvik_node_observation *node = node_entry(coordinator, destination);
    if (node != nullptr) {
        ++node->failed_commands;
        node->last_failed_command = orvik_moment_now();
    }
    const char *code_name = orvik_command_name(code) != nullptr ? orvik_command_name(code) : "?";
    const char *skipped = node_skipped ? ", node skipped for the rest of the pass" : "";
    if (result == ORVIK_COMMAND_FAILED)
        record_failure(ORVIK_FAILURE_COMMAND, destination, "command %d (%s) to %s: no connection%s", code, code_name,
                       destination != nullptr ? destination : "", skipped);
    else
        record_failure(ORVIK_FAILURE_COMMAND, destination, "command %d (%s) to %s: no ack after %d tries%s", code,
                       code_name, destination != nullptr ? destination : "", tries, skipped);
}

void orvik_observe_missing_statistics(const char *node_ip, const char *peer_mac)
{
    record_failure(ORVIK_FAILURE_NODE_TOOL, node_ip, "node %s reported no statistics for %s",
                   node_ip != nullptr ? node_ip : "", peer_mac != nullptr ? peer_mac : "");
}

void orvik_observe_training_stage(int32_t pairs)
{
    touch();
    observed.stage_pairs = pairs > 0 ? pairs : 0;
    observed.stage_pairs_done = 0;
}

void orvik_observe_pair_training_start(const struct mesh_pair *mp, int32_t confirmation_windows)
{
    touch();
    if (mp == nullptr)
        return;
    orvik_training_progress &training = observed.training;
    // Also empties the window list of the previous training; the end hook has copied that list to
    // its pair by then.
    training = orvik_training_progress{};
    training.in_progress = true;
    orvik_copy_text(training.key, sizeof training.key, mp->key);
    // The sweep's steps plus the confirmation windows, held between 0 and the maximum so that a
    // setting of -1 adds none.
    training.steps = ORVIK_TXCS_ENTRIES + (confirmation_windows < 0 ? 0
                                           : confirmation_windows > ORVIK_CONFIRM_WINDOWS_MAX
                                               ? ORVIK_CONFIRM_WINDOWS_MAX
                                               : confirmation_windows);
    training.started = orvik_moment_now();
    // Both marks start at the current total, so failures from before this training are not charged
    // to its first step or window.
    failures_at_step_start = observed.failure_total;
    failures_at_window_start = observed.failure_total;
    orvik_pair_observation *pair = pair_entry(mp->key);
    if (pair == nullptr)
        return;
    pair->trained_at = training.started;
    pair->training_number = ++observed.trainings_started;
    pair->steps_done = 0;
    pair->steps_complete = 0;
    // Set again only by the end hook, so a training that does not reach it leaves no history
    // record. The pair's old windows also stay until then, as they belong to the table still in
    // use.
    pair->awaiting_choice = false;
}

void orvik_observe_training_step(const struct mesh_pair *mp, int step)
{
    touch();
    if (mp == nullptr)
        return;
    // Steps count from 0, so step 0 means one is done.
    observed.training.steps_done = step + 1;
    orvik_pair_observation *pair = find_by(observed.pairs, observed.pair_count, &orvik_pair_observation::key, mp->key);
    if (pair != nullptr) {
        pair->steps_done = step + 1;
        // With the mark at 5 and the total now 6, the step is not complete; the mark then moves to
        // 6, and a next step without failures counts again.
        if (observed.failure_total == failures_at_step_start)
            ++pair->steps_complete;
    }
    failures_at_step_start = observed.failure_total;
}

void orvik_observe_window(const struct mesh_pair *mp, int combination, bool confirmation)
{
    touch();
    // Settled before the arguments are checked, so the getters answer for the latest call even
    // when no window is stored. The mark moves on only after the comparison.
    last_window_complete = observed.failure_total == failures_at_window_start;
    // A sweep window counts even when incomplete, while a confirmation window counts only when
    // nothing failed during it.
    last_window_counts = !confirmation || last_window_complete;
    failures_at_window_start = observed.failure_total;
    orvik_training_progress &training = observed.training;
    if (mp == nullptr || mp->txcs == nullptr || combination < 0 || combination >= ORVIK_TXCS_ENTRIES ||
        !training.in_progress || std::strncmp(training.key, mp->key, sizeof training.key) != 0)
        return;
    // Sweep windows leave the progress alone because orvik_observe_training_step sets it;
    // confirmation windows have no such step and advance it here, up to the planned number.
    if (confirmation && training.steps_done < training.steps)
        ++training.steps_done;
    orvik_training_windows &windows = training.windows;
    // Once the list is full, later windows are not stored, though the progress and the verdict
    // above still follow them.
    if (windows.count >= ORVIK_OBSERVED_WINDOWS)
        return;
    orvik_window_observation &window = windows.window[windows.count++];
    window = orvik_window_observation{};
    // The difference of two monotonic readings; a training lasts minutes.
    const int64_t since_start = orvik_monotonic_ms() - training.started.uptime_ms;
    // Held within 0 and INT32_MAX, about 24.8 days in milliseconds, so the narrowing cast cannot
    // overflow.
    window.at_ms = since_start < 0 ? 0 : (since_start > INT32_MAX ? INT32_MAX : static_cast<int32_t>(since_start));
    // The rates are copied as the table holds them at this moment, so later changes to that entry
    // do not alter the stored window.
    window.rate_L = mp->txcs[combination].avg_bitrate_ma_L;
    window.rate_R = mp->txcs[combination].avg_bitrate_ma_R;
    window.combination = static_cast<uint8_t>(combination);
    window.confirmation = confirmation;
    window.complete = last_window_complete;
    window.counted = last_window_counts;
}

bool orvik_observed_window_complete()
{
    return last_window_complete;
}

bool orvik_observed_window_counts()
{
    return last_window_counts;
}

void orvik_observe_pair_training_end(const struct mesh_pair *mp)
{
    touch();
    // From here on orvik_observe_window stores nothing until another training starts.
    observed.training.in_progress = false;
    // Done before the null check, so a missing pair still counts towards the stage, but never
    // beyond the number announced for it.
    if (observed.stage_pairs_done < observed.stage_pairs)
        ++observed.stage_pairs_done;
    if (mp == nullptr)
        return;
    orvik_pair_observation *pair = find_by(observed.pairs, observed.pair_count, &orvik_pair_observation::key, mp->key);
    // The pair's table is replaced by this training's now: so are its windows.
    if (pair != nullptr) {
        pair->windows = observed.training.windows;
        pair->awaiting_choice = true;
    }
    // Comes after the last step, so this failure spoils no measurement of its own pair, and the
    // next training start takes fresh marks.
    if (pair != nullptr && pair->steps_complete < ORVIK_TXCS_ENTRIES)
        record_failure(ORVIK_FAILURE_TRAINING_SHORT, "", "pair %s: %d of %d measurements complete", mp->key,
                       pair->steps_complete, ORVIK_TXCS_ENTRIES);
}

void orvik_observe_rx_choice(const struct ath *a, bool single_neighbour)
{
    touch();
    if (a == nullptr)
        return;
    orvik_rx_observation *rx = find_or_add(observed.rx, &observed.rx_count, &orvik_rx_observation::mac, a->mac);
    // Unlike nodes and pairs, nothing is forgotten to make room here: with the table full, a new
    // interface's choice is not stored.
    if (rx == nullptr)
        return;
    orvik_copy_text(rx->ip, sizeof rx->ip, a->ip);
    rx->single_neighbour = single_neighbour;
    // With a single neighbour the scores are stored as 0, whatever the interface's own score array
    // holds.
    for (int p = 0; p < ORVIK_PATTERN_COUNT; ++p)
        rx->scores[p] = single_neighbour ? 0.0f : a->rx_score[p];
    rx->chosen = a->rx_pattern;
    rx->at = orvik_moment_now();
    // A full history drops its oldest choice. Times and patterns lie in two arrays, which must
    // shift together so that each index still describes one choice.
    if (rx->history_count == ORVIK_HISTORY_LEN) {
        std::memmove(rx->history_at_ms, rx->history_at_ms + 1, sizeof rx->history_at_ms[0] * (ORVIK_HISTORY_LEN - 1));
        std::memmove(rx->history_chosen, rx->history_chosen + 1,
                     sizeof rx->history_chosen[0] * (ORVIK_HISTORY_LEN - 1));
        --rx->history_count;
    }
    rx->history_at_ms[rx->history_count] = rx->at.uptime_ms;
    rx->history_chosen[rx->history_count] = rx->chosen;
    ++rx->history_count;
}

int orvik_chosen_entry(const struct trained_mesh_pair *tmp)
{
    if (tmp == nullptr || tmp->txcs == nullptr)
        return -1;
    // Looks the chosen pattern pair up in the table by both sides at once; -1 means that no entry
    // has this combination.
    for (int i = 0; i < ORVIK_TXCS_ENTRIES; ++i)
        if (tmp->txcs[i].pattern_L == tmp->tx_pattern_L && tmp->txcs[i].pattern_R == tmp->tx_pattern_R)
            return i;
    return -1;
}

double orvik_two_way_sum(const struct txcs &entry)
{
    // The two directions are added in the fields' own type, and only the sum is widened.
    return static_cast<double>(entry.avg_bitrate_ma_L + entry.avg_bitrate_ma_R);
}

void orvik_observe_choices(const struct coordinator *c)
{
    touch();
    if (c == nullptr)
        return;
    SA_LIST_FOR_EACH(tmp, &c->trained_mesh_pair_list, struct trained_mesh_pair, list)
    {
        // Only looks the pair up: one that was forgotten, or whose training was not observed, gets
        // no entry from a choice.
        orvik_pair_observation *pair =
            find_by(observed.pairs, observed.pair_count, &orvik_pair_observation::key, tmp->key);
        // The flag allows one history record per finished training, however often the choices are
        // observed afterwards.
        if (pair == nullptr || !pair->awaiting_choice || tmp->txcs == nullptr)
            continue;
        pair->awaiting_choice = false;
        if (pair->history_count == ORVIK_HISTORY_LEN) {
            std::memmove(pair->history, pair->history + 1, sizeof pair->history[0] * (ORVIK_HISTORY_LEN - 1));
            --pair->history_count;
        }
        orvik_training_record &record = pair->history[pair->history_count++];
        record = orvik_training_record{};
        // Dated by the start of the training, not by the moment of the choice.
        record.at_ms = pair->trained_at.uptime_ms;
        record.combination = orvik_chosen_entry(tmp);
        // A choice that is not in the table has index -1, which must not be used to read it, so
        // its rate is stored as 0.
        record.chosen_kbps =
            record.combination >= 0 ? static_cast<float>(orvik_two_way_sum(tmp->txcs[record.combination])) : 0.0f;
        // Taken from the same table as the chosen rate, so the two can be compared within one
        // training.
        record.omni_kbps = static_cast<float>(orvik_two_way_sum(tmp->txcs[ORVIK_BENCH_ENTRY]));
    }
}
