// The state file's document: the coordinator's records and observations as
// one JSON value, laid out as docs/state-json.md describes. Whether and when
// to write it is orvik_state_file's.
#pragma once

#include "orvik_coordinator_config.h"
#include "orvik_coordinator_state.h"
#include "orvik_json.h"
#include "orvik_observations.h"

// Version of the document's layout; raised when a field changes meaning or
// goes away (new fields do not raise it).
constexpr int ORVIK_STATE_FORMAT_VERSION = 3;

// Writes the whole document with `written` as its time of writing.
void orvik_state_layout_write(orvik_json *w, struct coordinator *c, const coordinator_options *options,
                              const orvik_moment &written);

// The mesh pair the running training measures; nullptr when none runs or the
// pair is gone. The document writes its table as measured so far.
const struct mesh_pair *orvik_state_pair_in_training(const struct coordinator *c);
