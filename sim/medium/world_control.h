// Run-time control of the world through the medium's control file.
#pragma once

#include <string>

#include "world.h"

// A control command line ("cut A B", "restore A B", "visibility A B MODE",
// "noise SIGMA", "walls A B N", "loss A B DB"). Returns 0 or -1 with `error`.
int sim_control(sim_world &world, const std::string &line, std::string &error);
