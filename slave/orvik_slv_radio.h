// Radio control through the platform's Wi-Fi tools (cfg80211tool, athdiag,
// iw), run through the shell.
#pragma once

#include <cstdint>

void orvik_set_rx_pattern(int32_t pattern);
void orvik_set_tx_default_pattern(int32_t pattern);
// Refuse (log, run nothing) a MAC text that is not six colon-separated hex pairs.
void orvik_set_tx_pattern(const char *mac, int32_t pattern);
void orvik_set_mesh(const char *mac, int32_t flag);
// 0 when the register write could be started, -1 otherwise.
int orvik_set_parallel_mode();
// Reads the channel of ath2; records the first one, re-applies parallel mode
// when it changed since *last_channel.
void orvik_check_channel(int32_t *last_channel);
// "aa:bb:cc:dd:ee:ff" -> high "aabb" (5 bytes), low "ccddeeff" (9 bytes);
// both outputs are given zeroed by the caller.
void orvik_split_mac(const char *mac, char *high, char *low);
