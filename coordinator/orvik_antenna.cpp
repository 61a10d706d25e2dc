// Pushing antenna patterns to both ends of a pair: the trained transmit
// patterns, the start-up pattern 3 ("-0") and patterns chosen by hand ("-2").
#include "orvik_antenna.h"

#include <cstring>

#include "orvik_commander.h"
#include "orvik_coordinator_state.h"
#include "orvik_utils.h"

// The pattern every slave takes at start: smart antenna switched off.
constexpr int ORVIK_DEFAULT_PATTERN = 3;

// Sends each end its own trained transmit pattern together with the other end's MAC: tx_pattern_L
// goes to ip_L with mac_R, tx_pattern_R to ip_R with mac_L. Both calls use the caller's command
// buffer in turn.
void orvik_set_best_antenna_pattern(struct trained_mesh_pair *tmp, char *command)
{
    if (tmp == nullptr) {
        LOG_RECORD(LOG_ANT, LOG_ERROR, "NULL pointer exception for mesh pair\n");
        return;
    }
    if (orvik_set_pattern_tx(command, tmp->ip_L, tmp->mac_R, tmp->tx_pattern_L) != 0)
        LOG_RECORD(LOG_ANT, LOG_ERROR, "Error while setting the pattern\n");
    // Runs even when the first call failed, so an error at one end does not keep the other from
    // its pattern.
    if (orvik_set_pattern_tx(command, tmp->ip_R, tmp->mac_L, tmp->tx_pattern_R) != 0)
        LOG_RECORD(LOG_ANT, LOG_ERROR, "Error while setting the pattern\n");
}

void orvik_set_default_antenna_pattern(struct mesh_pair *mp)
{
    if (mp == nullptr) {
        LOG_RECORD(LOG_ANT, LOG_ERROR, "NULL pointer exception for mesh_pair\n");
        return;
    }
    LOG_RECORD(LOG_ANT, LOG_INFO, "smart antenna entered disabled state for 6GHz radio\n");
    char own_command[ORVIK_COMMAND_LEN] = {};
    orvik_set_pattern(own_command, mp->ip_L, mp->mac_R, ORVIK_DEFAULT_PATTERN);
    // The same local buffer serves both ends; clearing it gives the second call the all-zero start
    // the first one had.
    memset(own_command, 0, sizeof own_command);
    orvik_set_pattern(own_command, mp->ip_R, mp->mac_L, ORVIK_DEFAULT_PATTERN);
    LOG_RECORD(LOG_ANT, LOG_INFO, "Radio 6GHz - Set pattern index %d to %s\n", ORVIK_DEFAULT_PATTERN, mp->ip_L);
    LOG_RECORD(LOG_ANT, LOG_INFO, "Radio 6GHz - Set pattern index %d to %s\n", ORVIK_DEFAULT_PATTERN, mp->ip_R);
}

// The two ends may get different indexes: with 5 and 9, ip_L is sent 5 with mac_R and ip_R is sent
// 9 with mac_L. A null pair returns before command is used.
void orvik_set_manual_antenna_pattern(struct mesh_pair *mp, char *command, int left_pattern, int right_pattern)
{
    if (mp == nullptr) {
        LOG_RECORD(LOG_ANT, LOG_ERROR, "NULL pointer exception for mesh pair\n");
        return;
    }
    LOG_RECORD(LOG_ANT, LOG_INFO, "smart antenna entered disabled state for 6GHz radio\n");
    orvik_set_pattern(command, mp->ip_L, mp->mac_R, left_pattern);
    orvik_set_pattern(command, mp->ip_R, mp->mac_L, right_pattern);
    LOG_RECORD(LOG_ANT, LOG_INFO, "Radio 6GHz - Set manual pattern index %d to %s\n", left_pattern, mp->ip_L);
    LOG_RECORD(LOG_ANT, LOG_INFO, "Radio 6GHz - Set manual pattern index %d to %s\n", right_pattern, mp->ip_R);
}
