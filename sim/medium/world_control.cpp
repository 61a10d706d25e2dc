/*
 * Applies one text command to the world, either to the global noise level or to a single link.
 * Values are parsed and checked before anything is assigned, so a rejected command leaves the
 * world unchanged. Since queries read these fields at each call, a change takes effect on the next
 * one.
 */
#include "world_control.h"

#include <cstdlib>

#include "text.h"

int sim_control(sim_world &world, const std::string &line, std::string &error)
{
    std::vector<std::string> w = sim_split_words(line);
    if (w.empty())
        return 0;
    if (w[0] == "noise" && w.size() == 2) {
        char *end = nullptr;
        double v = std::strtod(w[1].c_str(), &end);
        // Written as a negated comparison so that NaN, which strtod accepts, is rejected too.
        if (!end || *end != '\0' || !(v >= 0.0) || v > 60.0) {
            error = "noise: want a value in dB between 0 and 60";
            return -1;
        }
        world.noise_sigma_db = v;
        return 0;
    }
    if (w.size() < 3) {
        error = "unknown or incomplete command: " + line;
        return -1;
    }
    // Unknown node names become -1 and yield null here, so they get the same error as an unlinked
    // pair.
    sim_link *link = sim_link_between(world, sim_node_index(world, w[1]), sim_node_index(world, w[2]));
    if (!link) {
        error = "no link between " + w[1] + " and " + w[2];
        return -1;
    }
    bool given_order = link->a == sim_node_index(world, w[1]);
    if ((w[0] == "cut" || w[0] == "restore") && w.size() == 3) {
        // Only the flag changes, so restoring brings back the earlier visibility, walls and loss.
        link->cut = w[0] == "cut";
        return 0;
    }
    if (w[0] == "visibility" && w.size() == 4) {
        sim_visibility v;
        if (sim_parse_visibility(w[3], v) != 0) {
            error = "visibility: auto, both, none, a->b or b->a";
            return -1;
        }
        // The mode refers to the order typed, the link to its stored order. If n1 is stored as end
        // b, "visibility n1 n0 a->b" becomes b_sees_a.
        if (!given_order && v == sim_visibility::a_sees_b)
            v = sim_visibility::b_sees_a;
        else if (!given_order && v == sim_visibility::b_sees_a)
            v = sim_visibility::a_sees_b;
        link->visibility = v;
        return 0;
    }
    if (w[0] == "walls" && w.size() == 4) {
        long long v = 0;
        if (sim_parse_int(w[3], 0, 100, v) != 0) {
            error = "walls: want 0..100";
            return -1;
        }
        link->walls = static_cast<int>(v);
        return 0;
    }
    if (w[0] == "loss" && w.size() == 4) {
        char *end = nullptr;
        double v = std::strtod(w[3].c_str(), &end);
        // Negative values are allowed and act as gain; NaN and infinities fail the range test.
        if (!end || *end != '\0' || !(v >= -100.0 && v <= 300.0)) {
            error = "loss: want dB";
            return -1;
        }
        link->extra_loss_db = v;
        return 0;
    }
    error = "unknown or incomplete command: " + line;
    return -1;
}
