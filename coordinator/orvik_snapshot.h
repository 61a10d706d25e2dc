// The status snapshot (the status file), written twice per pass when its
// text changed since the last write; it also writes the state file.
#pragma once

#include "orvik_coordinator_config.h"
#include "orvik_coordinator_state.h"

void orvik_snapshot_info(struct coordinator *c, coordinator_options *options);
