// The kernel module stand-in: statistics windows opened and closed through
// mesh_list, the measurement clock, and the texts of each node's module
// files (mesh_list, clients, mesh_stats) and of its state.json.
#pragma once

#include <string>

#include "world.h"

// A statistics request "%d,%d,%s" written to node i's mesh_list.
int sim_stats_request(sim_world &world, int i, const std::string &text);

// One tick of the measurement clock: turns the frames counted since the
// last tick into rate samples for the open windows.
void sim_tick(sim_world &world);

// Generated texts.
std::string sim_mesh_list_text(const sim_world &world, int i);
std::string sim_clients_text(const sim_world &world, int i);
std::string sim_state_json(const sim_world &world, int i);
