// The slave's state record (`sas`), its settings and their loader: what
// the start-up, the discovery responder, the command server and the workers
// share.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <pthread.h>

#include "orvik_protocol.h"

constexpr int ORVIK_SLAVE_MAC_MAX = 30;            // entries of slave_macs
constexpr std::size_t ORVIK_SLAVE_TEXT_LEN = 1024; // mesh_list and clients buffers
constexpr std::size_t ORVIK_LAN_IFNAME_LEN = 16;   // at most 15 characters, as Linux allows
constexpr std::size_t ORVIK_OPTION_NAME_LEN = 64;
constexpr int ORVIK_SLAVE_OPTION_COUNT = 1;
constexpr std::size_t ORVIK_CONF_LINE_LEN = 128;   // lines of up to 127 characters; the rest of a longer one is ignored

// The process-wide state. `lock` is the common lock: it guards ip, clients,
// slave_macs, slave_mac_count, frame_generation_ongoing, and also the settings
// (options, lan_ifname) and the traffic socket handle. `pattern` is written
// under the delayed-fallback lock and is atomic so that readers outside that
// lock (the statistics requests) see whole values. mesh_list is used by the
// command server only.
struct slave_state {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    char ip[ORVIK_IP_LEN] = {};
    char *mesh_list = nullptr;
    char *clients = nullptr;
    char slave_macs[ORVIK_SLAVE_MAC_MAX][ORVIK_MAC_LEN] = {};
    int32_t slave_mac_count = 0;
    std::atomic<int32_t> pattern{-1};
    bool frame_generation_ongoing = false;
};

extern slave_state gsas;
extern slave_state *const sas;

// One named integer setting.
struct slave_options {
    char name[ORVIK_OPTION_NAME_LEN];
    int32_t value;
};

// Settings, guarded by sas->lock once threads run.
extern slave_options options[ORVIK_SLAVE_OPTION_COUNT];
extern char lan_ifname[ORVIK_LAN_IFNAME_LEN];

// Allocates and clears the two text buffers and resets the state. 0, or -1
// when a buffer cannot be allocated.
int orvik_sas_init();

// Reads the slave's keys ("role", "orvik_lan_ifname") from `path`. A line
// longer than 127 characters is read up to there; its rest is ignored with a
// warning (never read as a line of its own). A name for orvik_lan_ifname
// longer than 15 characters is refused with a warning. Only a
// regular file is read; it is opened without blocking, so a FIFO or device
// planted at the path cannot stall or feed the slave. 0 when read, -1 when it
// cannot be opened (or is not a regular file).
int orvik_config_load_options(const char *path);

// The current "role" setting and LAN interface name, read under the lock.
int32_t orvik_role();
void orvik_lan_ifname_copy(char out[ORVIK_LAN_IFNAME_LEN]);
