// The simulated nodes of the fast evaluator: every node of a world answers
// the coordinator's commands as its slave would (patterns, fallback timer,
// statistics windows, measurement traffic), straight on the medium's world
// model and on a simulated clock. This file also stands in for the
// coordinator's command transport (orvik_make_command, orvik_send_command,
// orvik_make_and_send_command): a program linking it gets these instead of
// the socket exchange, so the coordinator's own code runs unchanged.
#pragma once

#include "world.h"

// Simulated time one command exchange takes (connection, request, the
// node's tool runs, the terminator) and the pause before a data reply's
// terminator.
constexpr double FAST_EXCHANGE_S = 0.030;
constexpr double FAST_DATA_REPLY_S = 0.020;
// Measurement datagrams a node's traffic generator sends per medium tick.
constexpr long FAST_FRAMES_PER_TICK = 800;

// Attaches the world the commands act on and resets the clock, the timers
// and the traffic. The world must outlive its use.
void fast_nodes_attach(sim_world *world);
// Simulated seconds since attaching.
double fast_clock_s();
// Simulated time of the last statistics reply (the end of the last window).
double fast_last_window_end_s();
// Advances the simulated clock: medium ticks with the running traffic, and
// the nodes' fallback timers.
void fast_advance(double seconds);
// The measurement wait for orvik_measurement_wait: advances the clock.
void fast_wait(uint32_t microseconds);
