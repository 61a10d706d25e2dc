#include "orvik_state_training.h"

#include "orvik_window_choice.h"

static const char *const TABLE_COLUMNS[] = {
    "left_bitrate_ma_kbps", "left_frames",  "left_feedbacks",
    "right_bitrate_ma_kbps", "right_frames", "right_feedbacks",
};
static const char *const WINDOW_COLUMNS[] = {
    "combination", "at_ms", "left_bitrate_ma_kbps", "right_bitrate_ma_kbps", "complete", "counted",
};
static const char *const CONFIRMED_COLUMNS[] = {"combination", "windows_counted", "mean_sum_ma_kbps"};
static const char *const HISTORY_COLUMNS[] = {"at_ms", "combination", "sum_ma_kbps", "omni_sum_ma_kbps"};
static const char *const RX_HISTORY_COLUMNS[] = {"at_ms", "chosen"};

template <std::size_t N>
static void write_columns(orvik_json *w, const char *name, const char *const (&columns)[N])
{
    orvik_json_open_array(w, name);
    for (const char *column : columns)
        orvik_json_string(w, nullptr, column);
    orvik_json_close_array(w);
}

void orvik_state_write_row_columns(orvik_json *w)
{
    write_columns(w, "table_columns", TABLE_COLUMNS);
    write_columns(w, "window_columns", WINDOW_COLUMNS);
    write_columns(w, "confirmed_columns", CONFIRMED_COLUMNS);
    write_columns(w, "history_columns", HISTORY_COLUMNS);
    write_columns(w, "receive_history_columns", RX_HISTORY_COLUMNS);
}

void orvik_state_write_pattern(orvik_json *w, const char *name, int32_t pattern)
{
    if (pattern < 0)
        orvik_json_null(w, name);
    else
        orvik_json_int(w, name, pattern);
}

static int32_t window_count(const orvik_training_windows &windows)
{
    return windows.count < 0 ? 0 : windows.count > ORVIK_OBSERVED_WINDOWS ? ORVIK_OBSERVED_WINDOWS : windows.count;
}

// The combinations measured again (with a confirmation window), as bits.
static uint32_t measured_again(const orvik_training_windows &windows)
{
    uint32_t combinations = 0;
    for (int32_t i = 0; i < window_count(windows); ++i)
        if (windows.window[i].confirmation && windows.window[i].combination < ORVIK_TXCS_ENTRIES)
            combinations |= 1u << windows.window[i].combination;
    return combinations;
}

// The sweep window of `combination`; nullptr when none was observed.
static const orvik_window_observation *sweep_window(const orvik_training_windows *windows, int combination)
{
    for (int32_t i = 0; windows != nullptr && i < window_count(*windows); ++i)
        if (!windows->window[i].confirmation && windows->window[i].combination == combination)
            return &windows->window[i];
    return nullptr;
}

// The sweep's table, one row per entry, its values in the order of
// TABLE_COLUMNS: a table costs its numbers and not 16 times the names. A
// combination measured again holds its windows' mean in the coordinator's
// table; here it shows its sweep window (`windows`), and the mean is in
// `confirmed`. The patterns an entry was measured with follow from its
// position; the nodes' reports of them are listed only where they differ (a
// node that did not take the pattern set, or reported nothing: 0), among the
// first `measured` entries (the others hold zeros).
void orvik_state_write_table(orvik_json *w, const struct txcs *entries, const orvik_training_windows *windows,
                             int measured)
{
    const uint32_t again = windows != nullptr ? measured_again(*windows) : 0;
    orvik_json_open_array(w, "table");
    for (int i = 0; i < ORVIK_TXCS_ENTRIES; ++i) {
        const struct txcs &entry = entries[i];
        const orvik_window_observation *swept = (again >> i & 1u) != 0 ? sweep_window(windows, i) : nullptr;
        orvik_json_open_array(w, nullptr);
        orvik_json_float(w, nullptr, swept != nullptr ? swept->rate_L : entry.avg_bitrate_ma_L);
        orvik_json_int(w, nullptr, entry.nframes_L);
        orvik_json_int(w, nullptr, entry.nfeedback_L);
        orvik_json_float(w, nullptr, swept != nullptr ? swept->rate_R : entry.avg_bitrate_ma_R);
        orvik_json_int(w, nullptr, entry.nframes_R);
        orvik_json_int(w, nullptr, entry.nfeedback_R);
        orvik_json_close_array(w);
    }
    orvik_json_close_array(w);
    orvik_json_open_array(w, "reported_patterns");
    for (int i = 0; i < measured && i < ORVIK_TXCS_ENTRIES; ++i) {
        const struct txcs &entry = entries[i];
        if (entry.pattern_L == i % ORVIK_PATTERN_COUNT && entry.pattern_R == i / ORVIK_PATTERN_COUNT)
            continue;
        orvik_json_open_array(w, nullptr);
        orvik_json_int(w, nullptr, i);
        orvik_json_int(w, nullptr, entry.pattern_L);
        orvik_json_int(w, nullptr, entry.pattern_R);
        orvik_json_close_array(w);
    }
    orvik_json_close_array(w);
}

// The confirmation windows, in the order measured, one row each in the
// order of WINDOW_COLUMNS. The sweep's windows are the table's entries.
void orvik_state_write_windows(orvik_json *w, const orvik_training_windows &windows)
{
    orvik_json_open_array(w, "windows");
    for (int32_t i = 0; i < window_count(windows); ++i) {
        const orvik_window_observation &window = windows.window[i];
        if (!window.confirmation)
            continue;
        orvik_json_open_array(w, nullptr);
        orvik_json_int(w, nullptr, window.combination);
        orvik_json_int(w, nullptr, window.at_ms);
        orvik_json_float(w, nullptr, window.rate_L);
        orvik_json_float(w, nullptr, window.rate_R);
        orvik_json_int(w, nullptr, window.complete ? 1 : 0);
        orvik_json_int(w, nullptr, window.counted ? 1 : 0);
        orvik_json_close_array(w);
    }
    orvik_json_close_array(w);
}

// What the coordinator made of each combination measured again: how many of
// its windows count and their two-way mean. A finished training's mean is
// its table's entry (the coordinator put it there); a running one's is the
// mean of the windows counted so far, as the training takes it.
void orvik_state_write_confirmed(orvik_json *w, const orvik_training_windows &windows, const struct txcs *table)
{
    const uint32_t again = measured_again(windows);
    orvik_pair_windows counted{};
    for (int32_t i = 0; i < window_count(windows); ++i) {
        const orvik_window_observation &window = windows.window[i];
        if (window.counted)
            orvik_add_window(&counted, window.combination, window.rate_L, window.rate_R);
    }
    orvik_json_open_array(w, "confirmed");
    for (int k = 0; k < ORVIK_TXCS_ENTRIES; ++k) {
        if ((again >> k & 1u) == 0)
            continue;
        const orvik_combination_windows &combination = counted.combination[k];
        orvik_json_open_array(w, nullptr);
        orvik_json_int(w, nullptr, k);
        orvik_json_int(w, nullptr, combination.count);
        if (table != nullptr)
            orvik_json_float(w, nullptr, static_cast<float>(orvik_two_way_sum(table[k])));
        else if (combination.count > 0)
            orvik_json_float(w, nullptr, static_cast<float>(orvik_window_mean_sum(combination)));
        else
            orvik_json_null(w, nullptr);
        orvik_json_close_array(w);
    }
    orvik_json_close_array(w);
}

// The pair's last trainings, oldest first, one row each in the order of HISTORY_COLUMNS.
void orvik_state_write_history(orvik_json *w, const orvik_pair_observation *pair)
{
    orvik_json_open_array(w, "history");
    for (int32_t k = 0; pair != nullptr && k < pair->history_count && k < ORVIK_HISTORY_LEN; ++k) {
        const orvik_training_record &record = pair->history[k];
        orvik_json_open_array(w, nullptr);
        orvik_json_int(w, nullptr, record.at_ms);
        orvik_state_write_pattern(w, nullptr, record.combination);
        if (record.combination >= 0)
            orvik_json_float(w, nullptr, record.chosen_kbps);
        else
            orvik_json_null(w, nullptr);
        orvik_json_float(w, nullptr, record.omni_kbps);
        orvik_json_close_array(w);
    }
    orvik_json_close_array(w);
}
