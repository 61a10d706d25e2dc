/*
 * Carries out the coordinator's commands directly on a sim_world, in simulated time. A command
 * finds its node by address, lets the exchange time pass with fast_advance and then takes effect
 * in serve; ticks and fallback timers run only inside fast_advance. All state is file-wide, so one
 * world is served at a time and fast_nodes_attach must come first. `nodes` parallels the world's
 * own node list, index by index.
 */
#include "fast_nodes.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "orvik_command_transport.h"
#include "orvik_protocol.h"
#include "world_module.h"

namespace {

// `due_s` is a time on clock_s, not a duration. A node has one timer, so arming it again replaces
// the earlier one.
struct fallback_timer {
    bool armed = false;
    double due_s = 0;
    int pattern = 3;
    std::string mac;
};

struct node_state {
    int pattern = 3;          // the slave's last pattern (what statistics requests carry)
    int traffic_to = -1;      // node index the generator sends to, -1 none
    fallback_timer fallback;
};

sim_world *world = nullptr;
std::vector<node_state> nodes;
double clock_s = 0;
// Absolute time of the next tick, kept between advances, so that many short exchanges still add up
// to whole ticks.
double next_tick_s = SIM_TICK_S;
double last_window_end_s = 0;

// The full change: receive, default transmit and the entry towards `mac`. Entries towards other
// peers stay as they are.
void apply_pattern_change(int i, int pattern, const std::string &mac)
{
    sim_node &n = world->nodes[i];
    nodes[i].pattern = pattern;
    n.rx_pattern = pattern;
    n.tx_default = pattern;
    n.tx_peer[mac] = pattern;
}

void fire_due_fallbacks()
{
    for (size_t i = 0; i < nodes.size(); ++i) {
        fallback_timer &f = nodes[i].fallback;
        if (f.armed && f.due_s <= clock_s) {
            // Disarmed first, so a timer fires once.
            f.armed = false;
            apply_pattern_change(static_cast<int>(i), f.pattern, f.mac);
        }
    }
}

int node_by_ip(const char *ip)
{
    for (size_t i = 0; i < world->nodes.size(); ++i)
        if (world->nodes[i].ip == ip)
            return static_cast<int>(i);
    return -1;
}

// One command on node i; data replies go into `reply`.
void serve(int i, int code, int argument, const char *ip, const char *mac, char *reply)
{
    sim_node &n = world->nodes[i];
    node_state &s = nodes[i];
    switch (code) {
    case ORVIK_SET_PATTERN: {
        // A new pattern cancels the pending fallback even when its own text arms none.
        s.fallback.armed = false;
        apply_pattern_change(i, argument, mac);
        int enable = 0, seconds = 0, micro = 0, pattern = 0;
        if (std::sscanf(ip, "%d.%d.%d.%d", &enable, &seconds, &micro, &pattern) == 4 && enable == 1) {
            s.fallback = fallback_timer{true, clock_s + seconds + micro / 1e6, pattern, mac};
        }
        break;
    }
    case ORVIK_START_DUMP:
        sim_stats_request(*world, i, "1," + std::to_string(s.pattern) + "," + mac);
        break;
    case ORVIK_START_TRAINING:
        // An unknown address gives -1, which leaves the generator off.
        s.traffic_to = node_by_ip(ip);
        break;
    case ORVIK_STOP_TRAINING:
        s.traffic_to = -1;
        // Must precede the copy below, so that the reply holds mesh_stats as this request leaves
        // it.
        sim_stats_request(*world, i, "2," + std::to_string(s.pattern) + "," + mac);
        if (reply != nullptr)
            std::snprintf(reply, ORVIK_REPLY_BUFFER_LEN, "%s", n.mesh_stats.c_str());
        // Added directly, without running ticks; a tick falling due in this pause runs in the next
        // fast_advance.
        clock_s += FAST_DATA_REPLY_S;
        last_window_end_s = clock_s;
        break;
    case ORVIK_SET_PATTERN_TX:
        // TX and RX share this field, so the later one counts: TX 1 followed by RX 2 makes the
        // next statistics request carry 2.
        s.pattern = argument;
        n.tx_peer[mac] = argument;
        break;
    case ORVIK_SET_PATTERN_RX:
        s.pattern = argument;
        n.rx_pattern = argument;
        n.tx_default = argument;
        break;
    default:
        break;
    }
}

} // namespace

void fast_nodes_attach(sim_world *w)
{
    world = w;
    // Sized once, so the world must not gain nodes while attached.
    nodes.assign(w->nodes.size(), node_state{});
    clock_s = 0;
    next_tick_s = SIM_TICK_S;
    last_window_end_s = 0;
}

double fast_clock_s()
{
    return clock_s;
}

double fast_last_window_end_s()
{
    return last_window_end_s;
}

void fast_advance(double seconds)
{
    // Fixed before the loop, which moves clock_s from tick to tick.
    const double end = clock_s + seconds;
    while (next_tick_s <= end) {
        clock_s = next_tick_s;
        // Fallbacks come before the tick, so a pattern due at this moment already applies to it.
        fire_due_fallbacks();
        for (size_t i = 0; i < nodes.size(); ++i)
            if (nodes[i].traffic_to >= 0)
                world->pending_frames[i][static_cast<size_t>(nodes[i].traffic_to)] += FAST_FRAMES_PER_TICK;
        sim_tick(*world);
        next_tick_s += SIM_TICK_S;
    }
    clock_s = end;
    // Catches timers that fell due between the last tick and `end`.
    fire_due_fallbacks();
}

void fast_wait(uint32_t microseconds)
{
    fast_advance(microseconds / 1e6);
}

// ---- The coordinator's transport, simulated ---------------------------------

int orvik_make_command(char *command, int code, int argument, const char *ip, const char *mac)
{
    // The unassigned code 3 passes this check, and serve then ignores it.
    if (code < 0 || code > ORVIK_SET_PATTERN_RX)
        return -1;
    if (command != nullptr)
        std::snprintf(command, ORVIK_COMMAND_FRAME_LEN, "%d,%d,%s %s\n", code, argument, ip ? ip : "",
                      mac ? mac : "");
    return 0;
}

int orvik_send_command(const char *, char *, const char *)
{
    return ORVIK_EXCHANGE_LOCAL_FAILURE; // every exchange goes through the call below
}

int orvik_make_and_send_command(char *command, int code, int argument, const char *ip, const char *mac, char *reply,
                                const char *destination)
{
    // A refused code or unknown destination returns before the clock moves, so it costs no
    // simulated time.
    if (orvik_make_command(command, code, argument, ip, mac) != 0)
        return ORVIK_COMMAND_FAILED;
    const int i = world != nullptr && destination != nullptr ? node_by_ip(destination) : -1;
    if (i < 0)
        return ORVIK_COMMAND_FAILED;
    // Time passes first: ticks during the exchange still see the old patterns, and a fallback due
    // within it fires before the command acts.
    fast_advance(FAST_EXCHANGE_S);
    serve(i, code, argument, ip ? ip : "", mac ? mac : "", reply);
    return ORVIK_COMMAND_DONE;
}
