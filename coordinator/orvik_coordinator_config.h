// The coordinator's settings: defaults and the key=value configuration file,
// reloaded on every pass of the main loop.
#pragma once

#include <cstdint>

#include "orvik_protocol.h"

struct coordinator_options {
    bool root;
    char broadcast_address[ORVIK_IP_LEN];
    uint16_t broadcast_port;
    int32_t training_start_hour;
    int32_t training_frequency_minutes;
    // Extra measurement windows per pair after its sweep (0: the sweep alone).
    int32_t training_confirm_windows;
};

constexpr int ORVIK_TRAINING_FREQUENCY_MIN = 5;
constexpr int ORVIK_TRAINING_FREQUENCY_MAX = 1380;
constexpr int ORVIK_CONFIRM_WINDOWS_MAX = 16;

// Dotted text of an IPv4 address.
struct orvik_address_text {
    char text[ORVIK_IP_LEN];
};
// The address the discovery queries go to when `broadcast_address` is
// configured as `text`: the text's address, or 255.255.255.255 when it is
// not a dotted IPv4 address (the coordinator then warns and falls back).
orvik_address_text orvik_broadcast_address_in_use(const char *text);

void orvik_init_config_options(coordinator_options *options);
// 0 when read, -1 when the file cannot be opened or read.
int orvik_config_load_options(const char *path, coordinator_options *options);
// The main loop's reload: as orvik_config_load_options, but a file that is
// still the one last read completely and without complaint (same inode and
// size, same modification and change times to the nanosecond, both older
// than that reading by ORVIK_CONFIG_SETTLED_S) is not read again: reading it
// would give the same settings.
int orvik_config_reload_options(const char *path, coordinator_options *options);
// A file changed less than this long before it was read may still be
// changing within the file system's timestamp granularity; it is read again.
constexpr int ORVIK_CONFIG_SETTLED_S = 2;
