// Platform file locations. Each keeps its production path unless the named
// environment variable overrides it; the variables are read once, at start-up,
// by orvik_paths_init. This is the only seam between the daemons and a
// simulated platform.
#pragma once

constexpr int ORVIK_PATH_LEN = 256;

void orvik_paths_init();

const char *orvik_conf_path();        // ORVIK_CONF, default "/etc/orvik.conf"
const char *orvik_proc_dir();         // ORVIK_PROC_DIR, default "/proc/orvik"
const char *orvik_lan_conf_path();    // ORVIK_LAN_CONF, default "/tmp/wsplcd-lan.conf"
const char *orvik_status_file_path(); // ORVIK_STATUS_FILE, default "/tmp/orvik-sa.log"
const char *orvik_state_file_path();  // ORVIK_STATE_FILE, default "/tmp/orvik-state.json"

// "<proc dir>/<name>" into `out` (ORVIK_PATH_LEN bytes); 0, or -1 when it would not fit.
int orvik_proc_file(char *out, const char *name);
