// The state file: the coordinator's records and observations as strict JSON
// for tools and people ("/tmp/orvik-state.json", ORVIK_STATE_FILE). It is
// replaced as a whole whenever the status file is written and after every
// measurement of a training stage. Its layout is described in
// docs/state-json.md.
#pragma once

#include "orvik_coordinator_config.h"
#include "orvik_coordinator_state.h"
#include "orvik_version.h"
// Version of the state file's own layout; raised when a field changes meaning
// or goes away (new fields do not raise it).
constexpr int ORVIK_STATE_FORMAT_VERSION = 2;

void orvik_state_file_write(struct coordinator *c, const coordinator_options *options);

// A training stage names the records the file is written from while it runs,
// so each measurement step can refresh the file; detach at its end.
void orvik_state_file_attach(struct coordinator *c, const coordinator_options *options);
void orvik_state_file_detach();
// Writes the file from the attached records; nothing when none are attached.
void orvik_state_file_refresh();
