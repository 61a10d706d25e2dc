// The state file: the coordinator's records and observations as strict JSON
// for tools and people ("/tmp/orvik-state.json", ORVIK_STATE_FILE), laid out
// by orvik_state_layout and described in docs/state-json.md. Written at
// every status snapshot and after every measurement of a training stage
// when anything in it changed, and at least every
// ORVIK_STATE_FILE_REFRESH_MS otherwise, so that its `written` shows the
// coordinator alive.
#pragma once

#include <cstdint>

#include "orvik_coordinator_config.h"
#include "orvik_coordinator_state.h"
#include "orvik_state_layout.h"

// The longest a running coordinator leaves the file unwritten.
constexpr int64_t ORVIK_STATE_FILE_REFRESH_MS = 30000;
// Another period instead (tests that cannot wait for it); 0 restores it.
void orvik_state_file_set_refresh_ms(int64_t period_ms);

void orvik_state_file_write(struct coordinator *c, const coordinator_options *options);
// The same with the generation of its sources (orvik_state_sources) the
// caller took just before, for a caller that needs it itself.
void orvik_state_file_write_at(struct coordinator *c, const coordinator_options *options, uint64_t generation);

// A training stage names the records the file is written from while it runs,
// so each measurement step can refresh the file; detach at its end.
void orvik_state_file_attach(struct coordinator *c, const coordinator_options *options);
void orvik_state_file_detach();
// Writes the file from the attached records; nothing when none are attached.
void orvik_state_file_refresh();
