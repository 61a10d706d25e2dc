/*
 * Holds the shared worlds as JSON text and the steps from such a text to parsed figures. A world
 * must be loaded first; a measurement then opens a statistics window, feeds in frames while the
 * clock ticks, and closes it. The text this leaves in mesh_stats can then be split into fields.
 */
#include "world_fixture.h"

#include <cstdio>
#include <gtest/gtest.h>

#include "world_load.h"
#include "world_module.h"

// A test swaps the seed and noise_db entries by searching for their exact text, so their spacing
// matters.
const char *const FACING = R"({"seed": 3, "noise_db": 0,
  "nodes": [{"name": "n1", "x": 0, "y": 0, "heading": 0, "ip": "127.0.0.11"},
            {"name": "n2", "x": 10, "y": 0, "heading": 180, "ip": "127.0.0.12"},
            {"name": "far", "x": 200, "y": 0, "heading": 0, "ip": "127.0.0.13"}]})";

const char *const MAC2 = "02:0a:00:00:02:22";

const char *const SPREAD = R"({"nodes": [{"name": "a", "x": 0}, {"name": "b", "x": 8}, {"name": "c", "x": 16},
                          {"name": "d", "x": 400}],
               "links": [{"a": "b", "b": "a", "visibility": "a->b"}, {"a": "a", "b": "c", "visibility": "none"}]})";

void load(sim_world &w, const char *text)
{
    std::string error;
    // A fatal assertion returns from this function only; the calling test runs on.
    ASSERT_EQ(sim_world_load(w, text, error), 0) << error;
}

std::string measure(sim_world &w, int from, int to, long frames, int ticks)
{
    std::string peer = sim_mac_seen(w, from, to);
    sim_stats_request(w, from, "1,0," + peer);
    for (int t = 0; t < ticks; ++t) {
        // Integer division: 1000 frames over 10 ticks add 100 each, and any remainder is dropped.
        w.pending_frames[from][to] += frames / ticks;
        sim_tick(w);
    }
    sim_stats_request(w, from, "2,0,00:00:00:00:00:00");
    return w.nodes[from].mesh_stats;
}

int parse_stats(const std::string &text, stats_line &out)
{
    // Room for 17 characters and the terminator; it stays empty when sscanf matches nothing.
    char mac[18] = "";
    int n = sscanf(text.c_str(), "%17[^,],%d,0x%x,%d,%d,%d,%d", mac, &out.radio, &out.pattern, &out.avg,
                   &out.frames, &out.feedback, &out.avg_ma);
    out.mac = mac;
    return n;
}
