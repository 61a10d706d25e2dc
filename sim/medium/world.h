// The simulated world: nodes, links, the radio state each node's tools have
// set and the statistics windows of the kernel module stand-in, with the
// queries every part of the medium shares (who sees whom, which pattern
// points where, the noise-free rate of a link). The parts:
//   world_load.h    loading a world description and dumping the world
//   world_tools.h   the Wi-Fi tools' journal lines applied to the radio state
//   world_module.h  the kernel module files and the statistics windows
//   world_oracle.h  the oracle: best combinations and receive patterns
//   world_control.h the run-time control commands
//   world_fading.h  time-correlated fading, shared airtime, expected rates
// One `sim_world` per medium process; every function of these modules
// expects the caller to hold `world.lock` unless it says otherwise.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "radio.h"

// Statistics collection of one node toward one peer, opened by a request
// with action 1 and closed by one with action 2.
struct sim_window {
    bool open = false;
    int samples = 0;
    double rate_sum_kbps = 0;   // for the moving average
    double rate_ewma_kbps = 0;  // exponential average, alpha 1/8
    long frames = 0;            // measurement datagrams seen in the window
};

// One applied radio command, for the state file's history.
struct sim_change {
    double t = 0;          // seconds since the medium started
    int code = 0;          // set_sa_param sub-code: 13 rx, 14 default tx, 15 per-peer tx
    std::string mac;       // peer of a sub-code 15 change
    int value = 0;
};

constexpr size_t SIM_HISTORY_LEN = 64;

// One tick of the measurement clock, in seconds.
constexpr double SIM_TICK_S = 0.1;

// Time-correlated SNR variation a world declares (all off by default).
struct sim_fading {
    double sigma_db = 0;                // per directed link and pattern pair
    double coherence_s = 3.0;
    double shadowing_db = 0;            // per link, both directions
    double shadowing_coherence_s = 30.0;
    uint64_t seed = 1;
};

// State of one autoregressive process: its value at `tick` (-1: not drawn).
struct sim_ar1 {
    long tick = -1;
    double value = 0;
};

struct sim_node {
    std::string name;
    std::string ip;
    double x = 0;
    double y = 0;
    double heading_deg = 0;
    int role = 0;
    std::map<std::string, std::string> ifaces; // interface name -> MAC (lower case)
    int extra_clients = 2;                     // non-mesh stations listed in `clients`

    // Radio state, as the tools set it.
    int rx_pattern = SIM_PATTERN_OMNI;
    int tx_default = SIM_PATTERN_OMNI;
    std::map<std::string, int> tx_peer;   // peer MAC -> pattern
    std::map<std::string, int> mesh_mark; // peer MAC -> 1 set / 0 cleared
    int parallel_mode_writes = 0;
    int parallel_mode_channel = -1;       // channel when parallel mode was last written
    long radio_changes = 0;               // every applied pattern command
    std::deque<sim_change> history;       // the last SIM_HISTORY_LEN of them

    // Journal bookkeeping.
    std::string journal;
    std::string journal_partial;          // text after the last complete line
    long journal_lines = 0;
    long journal_applied = 0;
    long journal_failed = 0;              // lines of a tool that was told to fail
    long journal_unparsed = 0;

    // Kernel module stand-in.
    long stats_starts = 0;                // requests with action 1
    long stats_stops = 0;                 // requests with action 2
    long stats_bad = 0;                   // requests that did not parse
    std::string last_request;
    std::string mesh_stats;               // text served until the next action 2
    std::vector<sim_window> windows;      // one per node index
};

// Visibility of a link: which end lists the other in its mesh list.
enum class sim_visibility { automatic, both, none, a_sees_b, b_sees_a };

struct sim_link {
    int a = 0;                 // node indices, a < b
    int b = 0;
    int walls = 0;
    double extra_loss_db = 0;
    sim_visibility visibility = sim_visibility::automatic;
    std::string iface_a = "ath22"; // interface of a that b sees
    std::string iface_b = "ath22"; // interface of b that a sees
    bool cut = false;          // run-time cut: no visibility, no frames
    double background_airtime = 0; // fraction of the channel's airtime its own traffic takes
};

struct sim_world {
    std::mutex lock;
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    radio_params radio;
    double noise_sigma_db = 0.5;   // Gaussian noise on the SNR of every sample
    uint64_t seed = 1;
    std::mt19937_64 rng;
    sim_fading fading;
    bool has_fading_key = false;                   // the world file has a "fading" object
    std::map<uint64_t, sim_ar1> fades;             // fading processes by stream
    long ticks = 0;                                // measurement clock ticks so far
    bool airtime_shared = false;                   // links share the channel's airtime
    std::vector<sim_node> nodes;
    std::vector<sim_link> links;   // one per unordered node pair
    std::vector<std::vector<long>> pending_frames; // [src][dst] since the last tick
    std::map<std::string, std::string> files;      // plain files: path -> content
    std::vector<std::string> dirs;                  // plain directories
};

int sim_node_index(const sim_world &world, const std::string &name);
int sim_node_by_mac(const sim_world &world, const std::string &mac);
sim_link *sim_link_between(sim_world &world, int i, int j);
const sim_link *sim_link_between(const sim_world &world, int i, int j);

// Does node i list node j in its mesh list?
bool sim_sees(const sim_world &world, int i, int j);
// Do frames from i reach j at all (no cut, not made invisible both ways)?
bool sim_carries(const sim_world &world, int i, int j);
// The MAC by which node i knows node j (j's interface on their link).
std::string sim_mac_seen(const sim_world &world, int i, int j);
// Pattern node i transmits with toward node j: per-peer if set, else default.
int sim_tx_toward(const sim_world &world, int i, int j);
// Noise-free throughput i→j in kbit/s for the given patterns.
double sim_link_rate_kbps(const sim_world &world, int i, int tx_pattern, int j, int rx_pattern);

// Signal-to-noise ratio in dB of frames from i (pattern tx) at j (pattern rx).
double sim_link_snr_db(const sim_world &world, int i, int tx, int j, int rx);

// Visibility names as world files and control commands write them
// ("auto", "both", "none", "a->b", "b->a"). Parsing returns 0 or -1.
const char *sim_visibility_name(sim_visibility v);
int sim_parse_visibility(const std::string &s, sim_visibility &out);

// The plain file of node i named `rel` (e.g. "channel"), or "" when absent.
std::string sim_node_file(const sim_world &world, int i, const std::string &rel);
bool sim_node_file_exists(const sim_world &world, int i, const std::string &rel);
// The channel in node i's "channel" file (0 when it does not parse).
int sim_node_channel(const sim_world &world, int i);
