// Orchestration of training in the main loop: the training stage, the
// receive update after a topology change, the one-shot command-line modes
// and the endless bitrate measurement of "-3".
#include <cstring>

#include "orvik_antenna.h"
#include "orvik_commander.h"
#include "orvik_meshpair.h"
#include "orvik_mp_training.h"
#include "orvik_node_budget.h"
#include "orvik_observations.h"
#include "orvik_rx_selection.h"
#include "orvik_snapshot.h"
#include "orvik_state_file.h"
#include "orvik_text.h"
#include "orvik_training_fallback.h"
#include "orvik_training_stage.h"
#include "orvik_utils.h"

// Carries out the trainings and pattern pushes asked for by the main loop or the command line. The
// training stage and "-1" share one path: mesh pairs are measured one after another, each is added
// to the trained list, and choose_and_push then selects for the whole list before it sends
// anything. The receive update joins that path late, recomputing receive patterns and pushing
// without a measurement. Flags in orvik_loop_state carry what is still due between these calls.
// The "-3" measurement stands apart: it reports rates and chooses nothing.
constexpr int ORVIK_DEFAULT_MEASURE_INTERVAL_S = 6;
// Longest single wait handed to orvik_measurement_wait (well below 2^32 us).
constexpr uint32_t ORVIK_MEASURE_WAIT_CHUNK_S = 1000;

static void train_pair(struct coordinator *c, struct mesh_pair *mp)
{
    print_systime(c->training_time);
    orvik_mp_training(mp, command);
    // Reset after the training and before the caller's orvik_trained_mesh_pair_add, so the pair is
    // handed on with a count of zero; mode_train_all keeps the same order.
    mp->txcs_count = 0;
}

// Steps shared by the training stage and "-1": wait out the sweep's
// fallbacks, choose every trained pair's best combination, derive the
// receive patterns when a pair was trained, push the transmit patterns.
static void choose_and_push(struct coordinator *c, bool rx_update_needed)
{
    // Must precede the pushes: a fallback armed by the sweep that fired later would replace the
    // pattern just sent. It returns at once when none is pending, as when the stage found no pair
    // to train.
    orvik_wait_for_training_fallbacks();
    // All choices are made before the receive patterns are derived, and those before the first
    // transmit push, so no later step works from a half-updated list. The walk covers the whole
    // trained list, so a pair trained in an earlier stage is chosen and pushed again.
    SA_LIST_FOR_EACH(tmp, &c->trained_mesh_pair_list, struct trained_mesh_pair, list)
    {
        orvik_compute_best_mp_training(tmp);
    }
    orvik_observe_choices(c);
    if (rx_update_needed)
        orvik_compute_rx_antennas(c, command);
    SA_LIST_FOR_EACH(tmp, &c->trained_mesh_pair_list, struct trained_mesh_pair, list)
    {
        orvik_set_best_antenna_pattern(tmp, command);
        LOG_RECORD(LOG_CORE, LOG_NOTICE, "Pattern Set for Mesh Pair: %s <-> %s: 0x%x--0x%x\n", tmp->mac_L,
                   tmp->mac_R, static_cast<unsigned>(tmp->tx_pattern_L), static_cast<unsigned>(tmp->tx_pattern_R));
    }
}

// Trains the pairs not yet marked trained, then chooses and pushes for the whole trained list. A
// null `options` is accepted here and means no confirmation windows; a null coordinator or loop
// state ends the call before anything is touched.
void orvik_training_stage(struct coordinator *c, coordinator_options *options, orvik_loop_state *loop)
{
    if (c == nullptr || loop == nullptr) {
        LOG_RECORD(LOG_CORE, LOG_ERROR, "NULL pointer exception for Coordinator\n");
        return;
    }
    LOG_RECORD(LOG_CORE, LOG_NOTICE, "Training triggered for new mesh pair\n");
    orvik_state_file_attach(c, options);
    orvik_set_confirm_windows(options != nullptr ? options->training_confirm_windows : 0);
    loop->rx_update_needed = false;
    // Counted in a walk of its own because the number is announced before the first training
    // starts. With five pairs of which three are trained, 2 is announced here and 0 once the
    // pushes are done.
    int32_t untrained = 0;
    SA_LIST_FOR_EACH(mp, &c->mesh_pair_list, struct mesh_pair, list)
    {
        if (!mp->trained)
            ++untrained;
    }
    orvik_observe_training_stage(untrained);
    SA_LIST_FOR_EACH(mp, &c->mesh_pair_list, struct mesh_pair, list)
    {
        if (mp->trained)
            continue;
        LOG_RECORD(LOG_CORE, LOG_INFO, "MeshPair %s starts training\n", mp->key);
        train_pair(c, mp);
        LOG_RECORD(LOG_CORE, LOG_INFO, "MeshPair %s ends training\n", mp->key);
        // Stays false when every pair was already trained; choose_and_push then skips the receive
        // computation and just sends the transmit patterns again.
        loop->rx_update_needed = true;
        orvik_trained_mesh_pair_add(c, mp);
    }
    choose_and_push(c, loop->rx_update_needed);
    orvik_observe_training_stage(0);
    // Detached after the closing zero has been observed. No return lies between attach and detach;
    // keep it so when adding an early exit.
    orvik_state_file_detach();
    LOG_RECORD(LOG_CORE, LOG_NOTICE, "Training ends\n");
    // Moves the schedule on from 0 alone, so a later training stage does not set an advanced
    // schedule back.
    if (loop->schedule_state == 0)
        loop->schedule_state = 1;
    // Cleared after the pushes, when the work these flags asked for has been carried out.
    loop->training_needed = false;
    loop->topology_changed = false;
    LOG_RECORD(LOG_CORE, LOG_INFO, "No more training needed for new mesh pairs\n");
    LOG_RECORD(LOG_CORE, LOG_INFO, "Trained mesh pairs: %d\n", c->trained_mesh_pair_count);
    orvik_snapshot_info(c, options);
}

// Brings receive patterns up to date from the combinations already chosen. It measures nothing and
// so arms no sweep fallbacks of its own, which is why there is no wait before the pushes.
void orvik_rx_update(struct coordinator *c, orvik_loop_state *loop)
{
    if (c == nullptr || loop == nullptr) {
        LOG_RECORD(LOG_CORE, LOG_ERROR, "NULL pointer exception for Coordinator\n");
        return;
    }
    orvik_compute_rx_antennas(c, command);
    LOG_RECORD(LOG_CORE, LOG_INFO, "Setting best pattern for topology change\n");
    SA_LIST_FOR_EACH(tmp, &c->trained_mesh_pair_list, struct trained_mesh_pair, list)
    {
        orvik_set_best_antenna_pattern(tmp, command);
        LOG_RECORD(LOG_CORE, LOG_NOTICE, "Pattern Set for Mesh Pair: %s <-> %s: 0x%x--0x%x\n", tmp->mac_L,
                   tmp->mac_R, static_cast<unsigned>(tmp->tx_pattern_L), static_cast<unsigned>(tmp->tx_pattern_R));
    }
    loop->topology_changed = false;
    loop->rx_update_needed = false;
}

// ---- One-shot modes --------------------------------------------------------

static void mode_default_patterns(struct coordinator *c)
{
    SA_LIST_FOR_EACH(mp, &c->mesh_pair_list, struct mesh_pair, list)
    {
        orvik_set_default_antenna_pattern(mp);
        LOG_RECORD(LOG_CORE, LOG_INFO, "Smart antenna disabled. Default pattern set by option -0\n");
    }
}

// Unlike orvik_training_stage, this measures every pair whether or not it is marked trained. It
// leaves schedule_state and the training flags alone, because its caller ends the program straight
// afterwards.
static void mode_train_all(struct coordinator *c, coordinator_options *options, orvik_loop_state *loop)
{
    LOG_RECORD(LOG_CORE, LOG_NOTICE, "Training triggered by argument\n");
    orvik_state_file_attach(c, options);
    orvik_set_confirm_windows(options != nullptr ? options->training_confirm_windows : 0);
    loop->rx_update_needed = false;
    int32_t pairs = 0;
    SA_LIST_FOR_EACH(mp, &c->mesh_pair_list, struct mesh_pair, list)
    {
        if (mp != nullptr)
            ++pairs;
    }
    orvik_observe_training_stage(pairs);
    SA_LIST_FOR_EACH(mp, &c->mesh_pair_list, struct mesh_pair, list)
    {
        LOG_RECORD(LOG_CORE, LOG_INFO,
                   "************************MeshPair %s starts training************************\n", mp->key);
        print_systime(c->training_time);
        orvik_mp_training(mp, command);
        LOG_RECORD(LOG_CORE, LOG_INFO,
                   "************************MeshPair %s ends training************************\n", mp->key);
        mp->txcs_count = 0;
        loop->rx_update_needed = true;
        orvik_trained_mesh_pair_add(c, mp);
    }
    choose_and_push(c, loop->rx_update_needed);
    orvik_observe_training_stage(0);
    orvik_state_file_detach();
    orvik_snapshot_info(c, options);
    LOG_RECORD(LOG_CORE, LOG_NOTICE, "Training ends\n");
}

int32_t orvik_argument_number(const char *text)
{
    int32_t value = 0;
    orvik_scan_int(text, &value);
    return value;
}

// Gives every pair the same two patterns, passing the numbers on as parsed, then starts a dump at
// each end for the other end's MAC address.
static void mode_manual_patterns(struct coordinator *c, int32_t left_pattern, int32_t right_pattern)
{
    SA_LIST_FOR_EACH(mp, &c->mesh_pair_list, struct mesh_pair, list)
    {
        orvik_set_manual_antenna_pattern(mp, command, left_pattern, right_pattern);
        orvik_start_dump(command, mp->ip_L, mp->mac_R);
        orvik_start_dump(command, mp->ip_R, mp->mac_L);
    }
    LOG_RECORD(LOG_CORE, LOG_NOTICE, "Smart antenna disabled. Manual Pattern set by argument, %d-%d\n", left_pattern,
               right_pattern);
}

int orvik_run_command_line_mode(struct coordinator *c, coordinator_options *options, orvik_loop_state *loop,
                                int argc, char **argv)
{
    // A missing argument is the normal start of the program, not an error, so it shares the "go
    // on" answer with the null checks.
    if (argc < 2 || argv == nullptr || argv[1] == nullptr || c == nullptr || loop == nullptr)
        return ORVIK_MODE_GO_ON;
    const char *mode = argv[1];
    // The one recognised mode that lets the program continue: it sets a flag in the loop state. An
    // unrecognised argument also continues, but changes nothing.
    if (strcmp(mode, "-e") == 0) {
        loop->topology_check = true;
        LOG_RECORD(LOG_CORE, LOG_INFO, "Enable topology check\n");
        return ORVIK_MODE_GO_ON;
    }
    if (strcmp(mode, "-0") == 0) {
        mode_default_patterns(c);
        return ORVIK_MODE_EXIT;
    }
    if (strcmp(mode, "-1") == 0) {
        mode_train_all(c, options, loop);
        return ORVIK_MODE_EXIT;
    }
    if (strcmp(mode, "-2") == 0) {
        // Both patterns are needed; nothing is sent without them.
        if (argc < 4 || argv[2] == nullptr || argv[3] == nullptr) {
            LOG_RECORD(LOG_CORE, LOG_ERROR, "Option -2 needs two patterns: -2 <left> <right>\n");
            return ORVIK_MODE_EXIT;
        }
        mode_manual_patterns(c, orvik_argument_number(argv[2]), orvik_argument_number(argv[3]));
        return ORVIK_MODE_EXIT;
    }
    if (strcmp(mode, "-3") == 0) {
        int32_t interval = ORVIK_DEFAULT_MEASURE_INTERVAL_S;
        // The interval is read just when it is the sole extra argument; otherwise the default of 6
        // s stands. Text that is not a number gives 0, which orvik_mp_measure turns into the
        // default as well.
        if (argc == 3 && argv[2] != nullptr)
            interval = orvik_argument_number(argv[2]);
        LOG_RECORD(LOG_CORE, LOG_NOTICE, "Measuring bitrate (interval = %d sec)...\n", interval);
        orvik_mp_measure(c, interval);
        return ORVIK_MODE_EXIT;
    }
    return ORVIK_MODE_GO_ON;
}

// ---- Bitrate measurement ---------------------------------------------------

// Waits `seconds` in pieces small enough for the microsecond count.
static void wait_seconds(int32_t seconds)
{
    // `seconds` must not be negative, since the cast would make it a huge wait; orvik_mp_measure
    // replaces such values first. A wait of 2500 s becomes pieces of 1000, 1000 and 500 s, the
    // largest being 1,000,000,000 us.
    uint32_t remaining = static_cast<uint32_t>(seconds);
    while (remaining > 0) {
        const uint32_t chunk = remaining < ORVIK_MEASURE_WAIT_CHUNK_S ? remaining : ORVIK_MEASURE_WAIT_CHUNK_S;
        orvik_measurement_wait(chunk * 1000000u);
        remaining -= chunk;
    }
}

// Measures one pair in both directions over the same interval. A failed start or stop is logged
// and the round carries on, so one unreachable node does not end the endless measurement.
static void measure_pair(struct mesh_pair *mp, int32_t interval, uint32_t counter)
{
    orvik_start_dump(command, mp->ip_L, mp->mac_R);
    orvik_start_dump(command, mp->ip_R, mp->mac_L);
    if (orvik_start_training(command, mp->ip_L, mp->ip_R) != 0)
        LOG_RECORD(LOG_TR, LOG_ERROR, "Error while start training\n");
    if (orvik_start_training(command, mp->ip_R, mp->ip_L) != 0)
        LOG_RECORD(LOG_TR, LOG_ERROR, "Error while start training\n");
    wait_seconds(interval);
    // Cleared before the two stops, because the result is read from entry 0 below; without it the
    // count would carry over from the previous round.
    mp->txcs_count = 0;
    if (orvik_stop_training(command, mp, mp->mac_R, mp->mac_L, mp->ip_L) != 0)
        LOG_RECORD(LOG_TR, LOG_ERROR, "Error while stop training\n");
    if (orvik_stop_training(command, mp, mp->mac_L, mp->mac_R, mp->ip_R) != 0)
        LOG_RECORD(LOG_TR, LOG_ERROR, "Error while stop training\n");
    // The heading repeats every ten measured pairs, not every ten rounds: with four pairs it comes
    // before pair 1 of round 1 and then before pair 3 of round 3.
    if (counter % 10 == 0)
        LOG_RECORD(LOG_TR, LOG_NOTICE,
                   "  i, mac_L, antenna-index_L,  bitrate_L, mac_R, antenna-index_R,  bitrate_R\n");
    if (mp->txcs == nullptr)
        return;
    const struct txcs &entry = mp->txcs[0];
    // A row appears only when both directions have a rate. The averages are in kbit/s, so 866000
    // is printed as 866 Mbps.
    if (entry.avg_bitrate_ma_L > 0.0f && entry.avg_bitrate_ma_R > 0.0f)
        LOG_RECORD(LOG_TR, LOG_NOTICE, "  -, %17s, 0x%d, %5.0f Mbps, %17s, 0x%d, %5.0f Mbps \n", mp->mac_L,
                   entry.pattern_L, static_cast<double>(entry.avg_bitrate_ma_L) / 1000.0, mp->mac_R, entry.pattern_R,
                   static_cast<double>(entry.avg_bitrate_ma_R) / 1000.0);
}

void orvik_mp_measure(struct coordinator *c, int interval)
{
    if (interval <= 0) {
        LOG_RECORD(LOG_CORE, LOG_WARNING, "Invalid measurement interval %d sec. Set to default (%d sec)\n", interval,
                   ORVIK_DEFAULT_MEASURE_INTERVAL_S);
        interval = ORVIK_DEFAULT_MEASURE_INTERVAL_S;
    }
    if (c == nullptr) {
        LOG_RECORD(LOG_CORE, LOG_ERROR, "NULL pointer exception for Coordinator\n");
        return;
    }
    // Counts pairs across rounds and also advances when measure_pair prints no row.
    uint32_t counter = 0;
    for (;;) {
        // The measurement never ends its pass: each round gives every node
        // its budget again.
        orvik_node_budget_new_pass();
        // Without pairs the walk is empty; wait instead of spinning.
        if (sa_list_empty(&c->mesh_pair_list))
            wait_seconds(interval);
        SA_LIST_FOR_EACH(mp, &c->mesh_pair_list, struct mesh_pair, list)
        {
            measure_pair(mp, interval, counter);
            ++counter;
        }
    }
}
