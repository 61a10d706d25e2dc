// Radio control: runs the platform's Wi-Fi tools (their command texts are in
// orvik_slv_tools) through the shell and logs what it did.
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
