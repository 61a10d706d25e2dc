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
};

constexpr int ORVIK_TRAINING_FREQUENCY_MIN = 5;
constexpr int ORVIK_TRAINING_FREQUENCY_MAX = 1380;

void orvik_init_config_options(coordinator_options *options);
// 0 when read, -1 when the file cannot be opened or read.
int orvik_config_load_options(const char *path, coordinator_options *options);
