// Loading a world description (JSON) into a `sim_world`, and the world as it
// stands written back in the same form.
#pragma once

#include <string>

#include "world.h"

// Loads a world description (JSON text). Returns 0, or -1 with `error` set.
int sim_world_load(sim_world &world, const std::string &text, std::string &error);

// The world as it stands (with run-time changes), as JSON text.
std::string sim_world_json(const sim_world &world);
