// The oracle: what the medium knows to be true, as oracle.json. Per pair the
// noise-free two-way rate of all 16 pattern combinations, the best one and
// the one in place; per node the best receive pattern for its neighbours;
// the totals now, best per pair and all-omni.
#pragma once

#include <string>

#include "world.h"

std::string sim_oracle_json(const sim_world &world);
