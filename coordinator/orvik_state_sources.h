// Whether anything the status and state files are made from changed: the
// settings, the registry, the mesh and trained pairs with their tables, the
// time of the last training and the observations. A walk over those records
// compares their bytes with the previous walk's (no text is formatted), so
// an idle pass learns that nothing changed for the cost of a memory compare.
#pragma once

#include <cstdint>

#include "orvik_coordinator_config.h"
#include "orvik_coordinator_state.h"

// The sources' generation: raised by a call that finds anything changed
// since the call before it. A file made at one generation is current while
// the generation stays.
uint64_t orvik_state_sources_generation(const struct coordinator *c, const coordinator_options *options);
