// Orchestration of training in the main loop: the training stage, the
// receive update after a topology change, the one-shot command-line modes
// and the endless bitrate measurement of "-3".
#pragma once

#include <cstdint>

#include "orvik_coordinator_config.h"
#include "orvik_coordinator_state.h"

// orvik_run_command_line_mode: whether the program goes on or ends now.
constexpr int ORVIK_MODE_GO_ON = 0;
constexpr int ORVIK_MODE_EXIT = 1;

void orvik_training_stage(struct coordinator *c, coordinator_options *options, orvik_loop_state *loop);
void orvik_rx_update(struct coordinator *c, orvik_loop_state *loop);
// A number of the command line ("-2 <left> <right>", "-3 <interval>"), read
// as the decimal conversion would: text that is not a number is 0; a number
// beyond the int range is held at its limit.
int32_t orvik_argument_number(const char *text);
// Acts on the first command-line argument in step 9 of a pass. Returns
// ORVIK_MODE_EXIT when the program is to exit now, ORVIK_MODE_GO_ON to go on.
// "-3" does not return.
int orvik_run_command_line_mode(struct coordinator *c, coordinator_options *options, orvik_loop_state *loop,
                                int argc, char **argv);
void orvik_mp_measure(struct coordinator *c, int interval);
