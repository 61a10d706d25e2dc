// Counting the measurement datagrams: one UDP socket per node, bound to the
// node's address and the traffic port inside the node's network namespace.
// Each datagram that arrives is counted for (sender, receiver) in
// `world.pending_frames`; the ticker turns the counts into rate samples.
#pragma once

#include <string>

#include "world.h"

// Opens the sockets. `netns_pattern` is a path with "%s" for the node name
// (e.g. "/run/netns/orvik-42-%s"); empty binds in the current namespace.
// Returns 0, or -1 with `error` set.
int sim_counters_open(sim_world &world, const std::string &netns_pattern, std::string &error);

// Runs the counting loop and the 100 ms ticker until sim_counters_stop.
void sim_counters_start(sim_world &world);
void sim_counters_stop();
