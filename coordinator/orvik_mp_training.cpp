// Pair training: the 16-combination sweep of one mesh pair, its training
// table report, and the choice of the best combination of a trained pair.
#include "orvik_mp_training.h"

#include "orvik_commander.h"
#include "orvik_coordinator_config.h"
#include "orvik_observations.h"
#include "orvik_state_file.h"
#include "orvik_utils.h"
#include "orvik_window_choice.h"

const int32_t pattern_indeces[ORVIK_PATTERN_COUNT] = {0, 1, 2, 3};

// Seconds a node waits for the next test pattern before it falls back.
constexpr int ORVIK_FALLBACK_DELAY_S = 8;

static int32_t confirm_windows = 0;
int32_t orvik_confirm_finalists = ORVIK_CONFIRM_FINALISTS;
bool orvik_confirm_receive_rows = true;
bool orvik_confirm_receive_all_rows = false;
double orvik_confirm_doubt = ORVIK_CONFIRM_DOUBT;
double orvik_confirm_drift_factor = ORVIK_CONFIRM_DRIFT_FACTOR;
double orvik_confirm_indifference = ORVIK_CONFIRM_INDIFFERENCE;

// A combination holds its sweep window and every confirmation window the
// settings allow.
static_assert(ORVIK_WINDOWS_PER_COMBINATION_MAX == 1 + ORVIK_CONFIRM_WINDOWS_MAX);

void orvik_set_confirm_windows(int32_t windows)
{
    constexpr int32_t most = ORVIK_WINDOWS_PER_COMBINATION_MAX - 1;
    confirm_windows = windows < 0 ? 0 : (windows > most ? most : windows);
}

int32_t orvik_confirm_windows()
{
    return confirm_windows;
}

// ---- Sweep ---------------------------------------------------------------

static void set_test_pattern(char *command, const char *destination, const char *peer_mac, int pattern,
                             int fallback_pattern)
{
    if (orvik_set_pattern_with_fallback(command, destination, peer_mac, pattern, fallback_pattern,
                                        ORVIK_FALLBACK_DELAY_S) != 0)
        LOG_RECORD(LOG_TR, LOG_ERROR, "Error while setting the pattern\n");
    // A failed exchange may still have reached the node.
    orvik_note_fallback_armed(ORVIK_FALLBACK_DELAY_S);
}

static void measure_once(struct mesh_pair *mp, char *command, int left_pattern, int right_pattern,
                         int left_best, int right_best)
{
    LOG_RECORD(LOG_TR, LOG_DEBUG,
               "Training ongoing: ip-left: %s - ip-right: %s - left-pattern: %d - right-pattern: %d\n", mp->ip_L,
               mp->ip_R, left_pattern, right_pattern);
    set_test_pattern(command, mp->ip_L, mp->mac_R, left_pattern, left_best);
    set_test_pattern(command, mp->ip_R, mp->mac_L, right_pattern, right_best);
    if (orvik_start_dump(command, mp->ip_L, mp->mac_R) != 0)
        LOG_RECORD(LOG_TR, LOG_ERROR, "Error while starting the dump\n");
    if (orvik_start_dump(command, mp->ip_R, mp->mac_L) != 0)
        LOG_RECORD(LOG_TR, LOG_ERROR, "Error while starting the dump\n");
    if (orvik_start_training(command, mp->ip_L, mp->ip_R) != 0)
        LOG_RECORD(LOG_TR, LOG_ERROR, "Error while start training\n");
    if (orvik_start_training(command, mp->ip_R, mp->ip_L) != 0)
        LOG_RECORD(LOG_TR, LOG_ERROR, "Error while start training\n");
    orvik_measurement_wait(ORVIK_MEASUREMENT_WAIT_US);
    // A report of another pattern than the one set counts as none.
    if (orvik_stop_training_expecting(command, mp, mp->mac_R, mp->mac_L, mp->ip_L, left_pattern) != 0)
        LOG_RECORD(LOG_TR, LOG_ERROR, "Error while stop training\n");
    if (orvik_stop_training_expecting(command, mp, mp->mac_L, mp->mac_R, mp->ip_R, right_pattern) != 0)
        LOG_RECORD(LOG_TR, LOG_ERROR, "Error while stop training\n");
}

// ---- Confirmation ----------------------------------------------------------

static int combination_index(int32_t left, int32_t right)
{
    if (left < 0 || left >= ORVIK_PATTERN_COUNT || right < 0 || right >= ORVIK_PATTERN_COUNT)
        return -1;
    return static_cast<int>(left + ORVIK_PATTERN_COUNT * right);
}

// One extra window of combination `k`, an ordinary measurement with the
// fallback at (left_best, right_best); a complete one joins `windows`.
// Returns whether it was complete.
static bool confirmation_window(struct mesh_pair *mp, char *command, orvik_pair_windows *windows, int k, int number,
                                int left_best, int right_best)
{
    const struct txcs saved = mp->txcs[k];
    mp->txcs[k].avg_bitrate_ma_L = 0.0f;
    mp->txcs[k].avg_bitrate_ma_R = 0.0f;
    mp->txcs_count = k;
    measure_once(mp, command, saved.pattern_L, saved.pattern_R, left_best, right_best);
    const float rate_L = mp->txcs[k].avg_bitrate_ma_L;
    const float rate_R = mp->txcs[k].avg_bitrate_ma_R;
    orvik_observe_window(mp, k, true);
    mp->txcs[k] = saved;
    orvik_state_file_refresh();
    // A window a node gave no statistics for (or whose commands failed)
    // measured nothing; counted as 0 it would drag a good combination down.
    if (!orvik_observed_window_counts()) {
        LOG_RECORD(LOG_TR, LOG_ERROR,
                   " - Confirmation window %d of %d: left-pattern: %d - right-pattern: %d - incomplete, not used\n",
                   number, confirm_windows, saved.pattern_L, saved.pattern_R);
        return false;
    }
    orvik_add_window(windows, k, rate_L, rate_R);
    const orvik_combination_windows &c = windows->combination[k];
    LOG_RECORD(LOG_TR, LOG_NOTICE,
               " - Confirmation window %d of %d: left-pattern: %d - right-pattern: %d - window: %.0f - mean of %d: "
               "%.0f\n",
               number, confirm_windows, saved.pattern_L, saved.pattern_R,
               static_cast<double>(rate_L) + static_cast<double>(rate_R), static_cast<int>(c.count),
               orvik_window_mean_sum(c));
    return true;
}

// Spends extra windows on `candidates` while more than one of them is in
// doubt by `measure` and windows are left (`used` counts them across the
// pair's calls). The fallback of every window points at the best
// combination measured again so far (`sweep_best` until there is one).
static void settle_doubt(struct mesh_pair *mp, char *command, orvik_pair_windows *windows, const int32_t *candidates,
                         int count, int measure, double sweep_spread, int sweep_best, int *used)
{
    int32_t doubt[ORVIK_TXCS_ENTRIES] = {};
    int open = orvik_in_doubt(*windows, candidates, count, measure,
                              orvik_judged_spread(*windows, measure, sweep_spread), orvik_confirm_doubt,
                              orvik_confirm_indifference, doubt);
    while (open > 1 && *used < confirm_windows) {
        const int confirmed = orvik_best_confirmed(*windows);
        const int best = confirmed >= 0 ? confirmed : sweep_best;
        const int k = orvik_next_window(*windows, doubt, open);
        ++*used;
        confirmation_window(mp, command, windows, k, *used, mp->txcs[best].pattern_L, mp->txcs[best].pattern_R);
        int32_t still[ORVIK_TXCS_ENTRIES] = {};
        for (int i = 0; i < open; ++i)
            still[i] = doubt[i];
        open = orvik_in_doubt(*windows, still, open, measure, orvik_judged_spread(*windows, measure, sweep_spread),
                              orvik_confirm_doubt, orvik_confirm_indifference, doubt);
    }
}

// The confirmation of a swept pair: extra windows go where the sweep leaves
// doubt, judged by the spread of windows on this link (read from the
// sweep, then from the windows measured again): to the leading
// combinations that are not clearly behind the best, then, for an end with
// several neighbours, to its receive patterns on the chosen row that are
// not clearly behind. A clear sweep costs no window. Only a combination
// measured again can win; a held one stays unless beaten by the measured
// margin, and is let go when this sweep puts it clearly behind. The mean
// of every window of a combination goes into the pair's table. Returns the
// combination chosen.
static int confirm_pair(struct mesh_pair *mp, char *command, int sweep_best, int *used)
{
    orvik_pair_windows windows{};
    for (int k = 0; k < ORVIK_TXCS_ENTRIES; ++k)
        orvik_add_window(&windows, k, mp->txcs[k].avg_bitrate_ma_L, mp->txcs[k].avg_bitrate_ma_R);
    int32_t held_left = -1;
    int32_t held_right = -1;
    const int held = orvik_recall_held(mp->key, &held_left, &held_right) ? combination_index(held_left, held_right)
                                                                        : -1;
    int32_t finalists[ORVIK_TXCS_ENTRIES] = {};
    const int count = orvik_rank_finalists(mp->txcs, orvik_confirm_finalists, held, finalists);
    const double spread = orvik_sweep_window_spread(mp->txcs, ORVIK_MEASURE_SUM, orvik_confirm_drift_factor);
    settle_doubt(mp, command, &windows, finalists, count, ORVIK_MEASURE_SUM, spread, sweep_best, used);
    double margin = 0.0;
    const int chosen = orvik_confirmed_choice(windows, held, sweep_best, orvik_confirm_indifference, &margin);
    // An end receiving from several neighbours uses one pattern for all of
    // them: the patterns of its row that are in doubt get windows too.
    const struct ath *ends[2] = {mp->left_ath, mp->right_ath};
    for (int side = 0; side < 2 && orvik_confirm_receive_rows; ++side) {
        if (ends[side] == nullptr || ends[side]->neighbour_count <= 1)
            continue;
        int32_t row[ORVIK_PATTERN_COUNT] = {};
        const int cells = orvik_receive_row(chosen, side == 0, row);
        // The left end receives what the right one reports sending, and back.
        const int measure = side == 0 ? ORVIK_MEASURE_R : ORVIK_MEASURE_L;
        settle_doubt(mp, command, &windows, row, cells, measure,
                     orvik_sweep_window_spread(mp->txcs, measure, orvik_confirm_drift_factor), chosen, used);
    }
    for (int k = 0; k < ORVIK_TXCS_ENTRIES; ++k) {
        const orvik_combination_windows &c = windows.combination[k];
        if (c.count > 1) {
            mp->txcs[k].avg_bitrate_ma_L = orvik_window_mean_L(c);
            mp->txcs[k].avg_bitrate_ma_R = orvik_window_mean_R(c);
        }
    }
    if (held >= 0)
        LOG_RECORD(LOG_TR, LOG_NOTICE, "Confirmed choice: %d-%d (held %d-%d, margin %.0f)\n", mp->txcs[chosen].pattern_L,
                   mp->txcs[chosen].pattern_R, held_left, held_right, margin);
    else
        LOG_RECORD(LOG_TR, LOG_NOTICE, "Confirmed choice: %d-%d\n", mp->txcs[chosen].pattern_L,
                   mp->txcs[chosen].pattern_R);
    return chosen;
}

void orvik_mp_training(struct mesh_pair *mp, char *command)
{
    if (mp == nullptr) {
        LOG_RECORD(LOG_TR, LOG_ERROR, "NULL pointer exception for Mesh Pair\n");
        return;
    }
    if (mp->txcs == nullptr) {
        LOG_RECORD(LOG_TR, LOG_ERROR, "NULL pointer exception for Mesh Pair TXCS\n");
        return;
    }
    LOG_RECORD(LOG_TR, LOG_NOTICE, "Training Mesh Pair: %s-%s\n", mp->mac_L, mp->mac_R);
    LOG_RECORD(LOG_TR, LOG_DEBUG, "Left mac: %s - ip: %s\n", mp->mac_L, mp->ip_L);
    LOG_RECORD(LOG_TR, LOG_DEBUG, "Right mac: %s - ip: %s\n", mp->mac_R, mp->ip_R);

    orvik_observe_pair_training_start(mp, confirm_windows);
    float best = -1.0f;
    int left_best = 0;
    int right_best = 0;
    int best_index = 0;
    // A training with a window missing is cut short: its choice is used but
    // not held against the next training.
    bool settled = true;
    for (int i = 0; i < ORVIK_PATTERN_COUNT; ++i) {
        for (int j = 0; j < ORVIK_PATTERN_COUNT; ++j) {
            // Entry k is measured with left pattern k % 4 and right pattern
            // k / 4: its patterns are those, whatever a node reports.
            if (mp->txcs_count >= 0 && mp->txcs_count < ORVIK_TXCS_ENTRIES) {
                mp->txcs[mp->txcs_count].pattern_L = pattern_indeces[j];
                mp->txcs[mp->txcs_count].pattern_R = pattern_indeces[i];
            }
            measure_once(mp, command, pattern_indeces[j], pattern_indeces[i], left_best, right_best);

            double exp_sum = 0.0;
            double ma_sum = 0.0;
            const int k = mp->txcs_count;
            const bool in_table = k >= 0 && k < ORVIK_TXCS_ENTRIES;
            if (in_table) {
                const struct txcs &entry = mp->txcs[k];
                exp_sum = static_cast<double>(entry.avg_bitrate_L + entry.avg_bitrate_R);
                ma_sum = static_cast<double>(entry.avg_bitrate_ma_L + entry.avg_bitrate_ma_R);
            } else {
                LOG_RECORD(LOG_TR, LOG_ERROR, "Measurement entry %d outside the table\n", k);
            }
            const float done = static_cast<float>(4 * i + j + 1) / 16.0f;
            LOG_RECORD(LOG_TR, LOG_NOTICE, " - Training progress: %.2f%%\n", static_cast<double>(done) * 100.0);
            LOG_RECORD(LOG_TR, LOG_INFO, "Training ongoing:   ip-left: %s - ip-right: %s\n", mp->ip_L, mp->ip_R);
            LOG_RECORD(LOG_TR, LOG_INFO, "Training ongoing:   left-best: %d - right-best: %d\n", left_best,
                       right_best);
            LOG_RECORD(LOG_TR, LOG_INFO, "Training ongoing:   current_bitrate_exp_avg : %f\n", exp_sum);
            LOG_RECORD(LOG_TR, LOG_INFO, "Training ongoing:   current_bitrate_mv_avg : %f\n", ma_sum);
            if (in_table && ma_sum > static_cast<double>(best)) {
                left_best = pattern_indeces[j];
                right_best = pattern_indeces[i];
                best = static_cast<float>(ma_sum);
                best_index = k;
                LOG_RECORD(LOG_TR, LOG_INFO, "Training ongoing:   left-best: %d - right-best: %d (new)\n",
                           left_best, right_best);
            }
            mp->txcs_count++;
            orvik_observe_window(mp, k, false);
            settled = settled && orvik_observed_window_complete();
            orvik_observe_training_step(mp, 4 * i + j);
            orvik_state_file_refresh();
        }
    }
    if (confirm_windows > 0) {
        int used = 0;
        const int chosen = confirm_pair(mp, command, best_index, &used);
        left_best = mp->txcs[chosen].pattern_L;
        right_best = mp->txcs[chosen].pattern_R;
        mp->txcs_count = ORVIK_TXCS_ENTRIES;
    }
    // The choice is what the pair holds from now on (also the sweep's, with
    // the setting at 0: a confirmed training turned on later compares
    // against it, never against a choice from before this sweep).
    orvik_remember_choice(mp->key, left_best, right_best, settled);
    orvik_observe_pair_training_end(mp);
    mp->trained = true;
    orvik_dump_training_table(mp, left_best, right_best);
    LOG_RECORD(LOG_TR, LOG_DEBUG, "Training completed for Mesh Pair -> ip left: %s - ip right: %s\n", mp->ip_L,
               mp->ip_R);
}

void orvik_dump_training_table(struct mesh_pair *mp, int best_left, int best_right)
{
    if (mp == nullptr || mp->txcs == nullptr)
        return;
    char datetime[ORVIK_TIME_TEXT_LEN] = {};
    print_datetime(datetime);
    LOG_RECORD(LOG_CORE, LOG_NOTICE, "TABLE_START_ID=%s\n", datetime);
    LOG_RECORD(LOG_CORE, LOG_NOTICE,
               "  i, mac_L, antenna-index_L,  bitrate_L, mac_R, antenna-index_R,  bitrate_R\n");
    for (int i = 0; i < ORVIK_TXCS_ENTRIES; ++i) {
        const struct txcs &entry = mp->txcs[i];
        const bool chosen = entry.pattern_L == best_left && entry.pattern_R == best_right;
        LOG_RECORD(LOG_CORE, LOG_NOTICE, "%3d, %17s, 0x%d, %5.0f Mbps, %17s, 0x%d, %5.0f Mbps %s\n", i, mp->mac_L,
                   entry.pattern_L, static_cast<double>(entry.avg_bitrate_ma_L / 1000.0f), mp->mac_R,
                   entry.pattern_R, static_cast<double>(entry.avg_bitrate_ma_R / 1000.0f), chosen ? "*" : "");
    }
    LOG_RECORD(LOG_CORE, LOG_NOTICE, "TABLE_END\n");
}

void orvik_compute_best_mp_training(struct trained_mesh_pair *tmp)
{
    if (tmp == nullptr) {
        LOG_RECORD(LOG_TR, LOG_ERROR, "NULL pointer exception for Mesh Pair\n");
        return;
    }
    if (tmp->txcs == nullptr) {
        LOG_RECORD(LOG_TR, LOG_ERROR, "NULL pointer exception for Mesh Pair TXCS\n");
        return;
    }
    double best = -1.0;
    double worst = -1.0;
    // A pair whose table yields no entry keeps the patterns it had.
    int best_left = tmp->tx_pattern_L;
    int best_right = tmp->tx_pattern_R;
    int worst_left = tmp->tx_pattern_L;
    int worst_right = tmp->tx_pattern_R;
    for (int dpattern = 0; dpattern < ORVIK_TXCS_ENTRIES; ++dpattern) {
        if (tmp->radio_id != ORVIK_RADIO_INDEX) {
            LOG_RECORD(LOG_TR, LOG_INFO, "UNEXPECTED radio index\n");
            continue;
        }
        const struct txcs &entry = tmp->txcs[dpattern];
        const double cfun = static_cast<double>(entry.avg_bitrate_ma_L + entry.avg_bitrate_ma_R);
        LOG_RECORD(LOG_TR, LOG_INFO, "dpattern: %d: Pattern:%d-%d - cfun: %.0f\n", dpattern, entry.pattern_L,
                   entry.pattern_R, cfun);
        if (dpattern == 0 || cfun > best) {
            LOG_RECORD(LOG_TR, LOG_INFO, "updating best pattern...\n");
            best_left = entry.pattern_L;
            best_right = entry.pattern_R;
            best = cfun;
        }
        if (dpattern == 0 || cfun < worst) {
            LOG_RECORD(LOG_TR, LOG_INFO, "updating worst pattern...\n");
            worst_left = entry.pattern_L;
            worst_right = entry.pattern_R;
            worst = cfun;
        }
    }
    // A confirmed pair takes the combination its confirmation chose (which
    // may be the one it held); the table holds the windows' means.
    int32_t confirmed_left = 0;
    int32_t confirmed_right = 0;
    if (confirm_windows > 0 && orvik_recall_choice(tmp->key, &confirmed_left, &confirmed_right)) {
        best_left = confirmed_left;
        best_right = confirmed_right;
    }
    tmp->tx_pattern_L = best_left;
    tmp->tx_pattern_R = best_right;
    LOG_RECORD(LOG_TR, LOG_INFO, "BEST PATTERN: left -> %d right -> %d\n", best_left, best_right);
    LOG_RECORD(LOG_TR, LOG_INFO, "WORST PATTERN: left -> %d right -> %d\n", worst_left, worst_right);
}
