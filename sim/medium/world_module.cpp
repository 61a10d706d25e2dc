/*
 * Measures simulated links and produces the texts that describe each node. A start request opens a
 * window from one node toward a peer, sim_tick turns the frames pending between them into rate
 * samples in that window, and a stop request closes the node's windows and puts their results into
 * mesh_stats. The text functions take the world as const and build their output from its present
 * state.
 */
#include "world_module.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "text.h"
#include "world_fading.h"

using json = nlohmann::json;

namespace {

// The distribution is made anew for each draw, so no value cached inside it outlives the call and
// the result depends on world.rng alone. Every call advances that generator and so shifts the
// later noise.
double gaussian(sim_world &world)
{
    std::normal_distribution<double> dist(0.0, 1.0);
    return dist(world.rng);
}

} // namespace

int sim_stats_request(sim_world &world, int i, const std::string &request)
{
    sim_node &node = world.nodes[i];
    node.last_request = request;
    std::string body = request;
    // Writers may end the request with a newline or a zero byte; left in place, it would become
    // part of the MAC.
    while (!body.empty() && (body.back() == '\n' || body.back() == '\r' || body.back() == '\0'))
        body.pop_back();
    size_t c1 = body.find(',');
    // Searching from c1 + 1 when no comma was found would wrap to 0 and start over, so the missing
    // position is passed on instead.
    size_t c2 = c1 == std::string::npos ? c1 : body.find(',', c1 + 1);
    long long action = 0;
    long long pattern = 0;
    // The pattern is parsed just to validate the request. A stop needs both commas too: "2,0," is
    // accepted, a bare "2" counts as bad.
    if (c2 == std::string::npos || sim_parse_int(body.substr(0, c1), 0, 9, action) != 0 ||
        sim_parse_int(body.substr(c1 + 1, c2 - c1 - 1), -2147483648LL, 2147483647LL, pattern) != 0) {
        node.stats_bad++;
        return -1;
    }
    std::string mac = body.substr(c2 + 1);
    if (action == 1) {
        node.stats_starts++;
        int peer = sim_node_by_mac(world, mac);
        // Starting again toward the same peer discards the samples gathered so far. An unknown
        // MAC, or the node's own, opens nothing but still counts as a start and returns 0.
        if (peer >= 0 && peer != i)
            node.windows[peer] = sim_window{true, 0, 0, 0, 0};
        return 0;
    }
    if (action == 2) {
        node.stats_stops++;
        std::string out;
        for (size_t j = 0; j < node.windows.size(); ++j) {
            sim_window &win = node.windows[j];
            if (!win.open)
                continue;
            // Closing comes before the sample test, so windows that measured nothing close as
            // well; that test also keeps the mean below from dividing by zero.
            win.open = false;
            if (win.samples == 0)
                continue;
            int jj = static_cast<int>(j);
            char line[128];
            // The smoothed rate comes fourth and the plain mean last. The sixth field counts
            // groups of 64 frames, rounded up: 64 frames give 1, 65 give 2, and it is 0 if no rate
            // was achieved.
            snprintf(line, sizeof line, "%s,%d,0x%x,%d,%ld,%ld,%d\n", sim_mac_seen(world, i, jj).c_str(),
                     2, static_cast<unsigned>(sim_tx_toward(world, i, jj)),
                     static_cast<int>(std::lround(win.rate_ewma_kbps)), win.frames,
                     win.rate_sum_kbps > 0 ? (win.frames + 63) / 64 : 0L,
                     static_cast<int>(std::lround(win.rate_sum_kbps / win.samples)));
            out += line;
        }
        node.mesh_stats = out;
        return 0;
    }
    node.stats_bad++;
    return -1;
}

void sim_tick(sim_world &world)
{
    world.ticks++;
    size_t count = world.nodes.size();
    // The directed links whose measurement traffic takes airtime in this tick.
    std::vector<std::pair<int, int>> active;
    // The set is gathered before the main loop because that loop zeroes pending_frames, and each
    // sample's share depends on all links active in the tick.
    if (world.airtime_shared)
        for (size_t i = 0; i < count; ++i)
            for (size_t j = 0; j < count; ++j)
                if (world.pending_frames[i][j] > 0 && sim_carries(world, static_cast<int>(i), static_cast<int>(j)))
                    active.emplace_back(static_cast<int>(i), static_cast<int>(j));
    for (size_t i = 0; i < count; ++i)
        for (size_t j = 0; j < count; ++j) {
            long frames = world.pending_frames[i][j];
            if (frames == 0)
                continue;
            // Frames are used up even if no window is open, so traffic sent before a start is not
            // counted in the window opened later.
            world.pending_frames[i][j] = 0;
            int ii = static_cast<int>(i);
            int jj = static_cast<int>(j);
            sim_window &win = world.nodes[i].windows[j];
            if (!win.open || !sim_carries(world, ii, jj))
                continue;
            int tx = sim_tx_toward(world, ii, jj);
            int rx = world.nodes[j].rx_pattern;
            double snr = sim_link_snr_db(world, ii, tx, jj, rx) + world.noise_sigma_db * gaussian(world) +
                         sim_fade_db(world, ii, tx, jj, rx);
            double rate = radio_throughput_kbps(world.radio, snr) * sim_measurement_share(world, ii, jj, active);
            // The first sample sets the average, and later ones move it by an eighth of the
            // difference: 800 then 1600 gives 900, while the plain mean is 1200. A tick adds one
            // sample however many frames it had.
            win.rate_ewma_kbps = win.samples == 0 ? rate : win.rate_ewma_kbps + (rate - win.rate_ewma_kbps) / 8.0;
            win.rate_sum_kbps += rate;
            win.samples++;
            win.frames += frames;
        }
}

std::string sim_mesh_list_text(const sim_world &world, int i)
{
    std::string out;
    for (size_t j = 0; j < world.nodes.size(); ++j) {
        int jj = static_cast<int>(j);
        if (jj == i || !sim_sees(world, i, jj))
            continue;
        out += sim_mac_seen(world, i, jj) + ",2," + std::to_string(sim_tx_toward(world, i, jj)) + "\n";
    }
    return out;
}

std::string sim_clients_text(const sim_world &world, int i)
{
    std::string out = "# stations of " + world.nodes[i].name + "\n";
    for (size_t j = 0; j < world.nodes.size(); ++j) {
        int jj = static_cast<int>(j);
        if (jj != i && sim_sees(world, i, jj))
            out += "node " + sim_mac_seen(world, i, jj) + " mesh\n";
    }
    for (int k = 0; k < world.nodes[i].extra_clients; ++k) {
        char mac[18];
        // Client addresses come from the node number and the client index: node index 0, client 1
        // gives 06:c1:00:01:00:01.
        snprintf(mac, sizeof mac, "06:c1:%02x:%02x:00:%02x", (i + 1) >> 8 & 0xff, (i + 1) & 0xff, k & 0xff);
        out += std::string("node ") + mac + " sta\n";
    }
    return out;
}

std::string sim_state_json(const sim_world &world, int i)
{
    const sim_node &node = world.nodes[i];
    json j;
    j["name"] = node.name;
    j["ip"] = node.ip;
    j["role"] = node.role;
    j["ifaces"] = node.ifaces;
    j["rx_pattern"] = node.rx_pattern;
    j["tx_default"] = node.tx_default;
    j["tx_peer"] = node.tx_peer;
    j["mesh_marks"] = node.mesh_mark;
    j["channel"] = sim_node_channel(world, i);
    j["parallel_mode"] = {{"writes", node.parallel_mode_writes}, {"channel", node.parallel_mode_channel}};
    j["radio_changes"] = node.radio_changes;
    j["journal"] = {{"lines", node.journal_lines},
                    {"applied", node.journal_applied},
                    {"failed", node.journal_failed},
                    {"unparsed", node.journal_unparsed}};
    j["stats_requests"] = {{"start", node.stats_starts},
                           {"stop", node.stats_stops},
                           {"bad", node.stats_bad},
                           {"last", node.last_request}};
    json history = json::array();
    for (const auto &c : node.history) {
        // Times are rounded to milliseconds: 1.23456 becomes 1.235.
        json e = {{"t", std::round(c.t * 1000) / 1000}, {"code", c.code}, {"value", c.value}};
        if (!c.mac.empty())
            e["mac"] = c.mac;
        history.push_back(e);
    }
    j["history"] = history;
    j["mesh_stats"] = node.mesh_stats;
    std::chrono::duration<double> now = std::chrono::steady_clock::now() - world.started;
    j["time"] = std::round(now.count() * 1000) / 1000;
    json sees = json::array();
    for (size_t k = 0; k < world.nodes.size(); ++k)
        if (static_cast<int>(k) != i && sim_sees(world, i, static_cast<int>(k)))
            sees.push_back(world.nodes[k].name);
    j["sees"] = sees;
    return j.dump(2) + "\n";
}
