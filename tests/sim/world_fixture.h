// What the medium's model tests share: small worlds, loading one, and one
// measurement window run through the statistics requests and clock ticks.
#pragma once

#include <string>

#include "world.h"

// Two nodes facing each other 10 m apart: n1's sector 0 points at n2, n2's
// sector 0 at n1; a third node far away.
extern const char *const FACING;
// n2's backhaul MAC in FACING.
extern const char *const MAC2;
// Four nodes on a line, 8 m apart but the last: b lists a but a not b; a and
// c are invisible to each other; d is too far to see anyone.
extern const char *const SPREAD;

// Loads `text` into `w`, failing the test when the world is refused.
void load(sim_world &w, const char *text);

// Runs one measurement window of `from` toward `to` with `frames` datagrams
// spread over `ticks` ticks, and returns from's mesh_stats text.
std::string measure(sim_world &w, int from, int to, long frames, int ticks);

// One line of mesh_stats, field by field.
struct stats_line {
    std::string mac;
    int radio = 0;
    unsigned pattern = 0;
    int avg = 0;
    int frames = 0;
    int feedback = 0;
    int avg_ma = 0;
};

// Parses a mesh_stats line; returns how many of its 7 fields were read.
int parse_stats(const std::string &text, stats_line &out);
