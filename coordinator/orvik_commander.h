// The coordinator's named operations on a node, one per command code, and
// the readers of the replies that carry data. They run through the transport
// of orvik_command_transport.
#pragma once

#include "orvik_command_transport.h"
#include "orvik_records.h"

// ---- Operations --------------------------------------------------------
// Each returns 0 when the exchange succeeded, -1 otherwise.

int orvik_send_ath_mac(char *command, struct ath *a, const char *mac);
int orvik_get_mesh_list(char *command, struct ath *a);
int orvik_set_pattern_with_fallback(char *command, const char *destination, const char *peer_mac, int pattern,
                                    int fallback_pattern, int fallback_delay_s);
int orvik_set_pattern(char *command, const char *destination, const char *peer_mac, int pattern);
int orvik_start_dump(char *command, const char *destination, const char *peer_mac);
// Stores the asked node's statistics for `peer_mac` into entry txcs_count.
// A report whose pattern is not 0 to 3 counts as no statistics.
int orvik_stop_training(char *command, struct mesh_pair *mp, const char *peer_mac, const char *asked_mac,
                        const char *destination);
// The same for a measurement that set `expected_pattern` on the asked node:
// a report of any other pattern counts as no statistics too.
int orvik_stop_training_expecting(char *command, struct mesh_pair *mp, const char *peer_mac, const char *asked_mac,
                                  const char *destination, int expected_pattern);
int orvik_start_mesh_optimization(char *command, struct ath *a, const char *mac);
int orvik_start_training(char *command, const char *destination, const char *target_ip);
int orvik_get_module_client_list(char *command, struct ath *a, char *reply);
int orvik_set_pattern_tx(char *command, const char *destination, const char *peer_mac, int pattern);
int orvik_set_pattern_rx(char *command, const char *destination, int pattern);

// ---- Reply readers -------------------------------------------------------
// The text a node sent back, as the operations above read it.

// Code 1: adds every "%17[^,],%d,%d" line with a radio index other than -1
// to `a`'s neighbours. 0, or -1 when memory runs out.
int orvik_read_mesh_list_reply(char *reply, struct ath *a);

// One "%17[^,],%d,0x%x,%d,%d,%d,%d" line of a code-5 reply.
struct node_statistics {
    char mac[ORVIK_MAC_LEN];
    int32_t radio_id;
    int32_t pattern;
    int32_t avg_bitrate;
    int32_t nframes;
    int32_t nfeedback;
    int32_t avg_bitrate_ma;
};
// Code 5: the first line for `peer_mac` (cuts `reply` into lines).
bool orvik_find_peer_statistics(char *reply, const char *peer_mac, node_statistics *stats);
