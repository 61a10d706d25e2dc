// The fake Wi-Fi tools' journal: every line a tool reports is applied to the
// node's radio state as the real command would change it.
#pragma once

#include <string>

#include "world.h"

// Applies one journal line of node i. Returns 1 applied, 0 recorded only
// (a read-only tool or a failing one), -1 not understood.
int sim_apply_journal_line(sim_world &world, int i, const std::string &line);
// Appends written journal text of node i and applies every complete line.
void sim_journal_append(sim_world &world, int i, const std::string &text);
