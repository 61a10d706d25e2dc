/*
 * Turns a JSON text into a populated world, and writes a world back out as JSON. Loading goes in
 * stages: seed, noise and fading, radio values, nodes, links, and last the per-pair tables. The
 * order matters because link entries are checked against nodes and interfaces already loaded, and
 * the tables are sized by the final node count. The first bad entry ends the load with -1, leaving
 * the stages before it applied. Node channels and the uci option go into the world's file map, and
 * the writer takes them from the node's files.
 */
#include "world_load.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "text.h"

using json = nlohmann::json;

namespace {

// A value of the wrong type counts as a missing one: "x": "5" yields the fallback, not an error.
// Integers pass through double as well, so they are exact up to 2^53.
double num(const json &obj, const char *key, double fallback)
{
    auto it = obj.find(key);
    return it != obj.end() && it->is_number() ? it->get<double>() : fallback;
}

std::string text(const json &obj, const char *key, const std::string &fallback)
{
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : fallback;
}

// Seventeen characters are six pairs of hex digits and five separators. The separators sit where i
// % 3 is 2, at 2, 5, 8, 11 and 14; upper and lower case digits both pass.
bool is_mac(const std::string &s)
{
    if (s.size() != 17)
        return false;
    for (size_t i = 0; i < 17; ++i) {
        // std::isxdigit is undefined for negative values, which a plain char can hold for
        // non-ASCII bytes.
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (i % 3 == 2 ? c != ':' : !std::isxdigit(c))
            return false;
    }
    return true;
}

// Builds an address from the node's number, counted from 1, and a last byte chosen by the
// interface. Index 0 with ath22 gives 02:0a:00:00:01:22; index 299 with ath2 gives
// 02:0a:00:01:2c:02, as 300 is 0x12c. The buffer holds 17 characters and the terminating zero.
std::string default_mac(int index, const std::string &ifname)
{
    int tail = ifname == "ath2" ? 0x02 : ifname == "ath23" ? 0x23 : 0x22;
    char buf[18];
    snprintf(buf, sizeof buf, "02:0a:00:%02x:%02x:%02x", (index + 1) >> 8 & 0xff, (index + 1) & 0xff,
             tail);
    return buf;
}

} // namespace

int sim_world_load(sim_world &world, const std::string &source, std::string &error)
{
    // With exceptions turned off, a syntax error comes back as a discarded value, which the next
    // test turns into the usual -1.
    json doc = json::parse(source, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) {
        error = "world: not a JSON object";
        return -1;
    }
    world.seed = static_cast<uint64_t>(num(doc, "seed", 1));
    // Restarting the generator makes a load begin the same random sequence for the same seed,
    // whatever the world drew before.
    world.rng.seed(world.seed);
    world.noise_sigma_db = num(doc, "noise_db", 0.5);
    world.fading = sim_fading{};
    world.fades.clear();
    world.ticks = 0;
    // The flag records that a fading object was present, even an empty one. The writer and the
    // oracle test it, not the sigma values, before adding their fading keys.
    world.has_fading_key = false;
    if (auto f = doc.find("fading"); f != doc.end() && f->is_object()) {
        sim_fading &fd = world.fading;
        world.has_fading_key = true;
        fd.sigma_db = num(*f, "sigma_db", fd.sigma_db);
        fd.coherence_s = num(*f, "coherence_s", fd.coherence_s);
        fd.shadowing_db = num(*f, "shadowing_db", fd.shadowing_db);
        fd.shadowing_coherence_s = num(*f, "shadowing_coherence_s", fd.shadowing_coherence_s);
        fd.seed = static_cast<uint64_t>(num(*f, "seed", static_cast<double>(world.seed)));
        if (!(fd.sigma_db >= 0 && fd.sigma_db <= 30 && fd.shadowing_db >= 0 && fd.shadowing_db <= 30 &&
              fd.coherence_s > 0 && fd.shadowing_coherence_s > 0)) {
            error = "world: fading wants sigma_db and shadowing_db in 0..30 and coherence times above 0";
            return -1;
        }
    }
    world.airtime_shared = text(doc, "airtime", "alone") == "shared";
    // Each fallback is the value already in world.radio, so a key left out keeps the current
    // setting.
    if (auto r = doc.find("radio"); r != doc.end() && r->is_object()) {
        radio_params &p = world.radio;
        p.tx_power_dbm = num(*r, "tx_power_dbm", p.tx_power_dbm);
        p.sector_gain_dbi = num(*r, "sector_gain_dbi", p.sector_gain_dbi);
        p.sector_beamwidth_deg = num(*r, "sector_beamwidth_deg", p.sector_beamwidth_deg);
        p.front_to_back_db = num(*r, "front_to_back_db", p.front_to_back_db);
        p.omni_gain_dbi = num(*r, "omni_gain_dbi", p.omni_gain_dbi);
        p.frequency_ghz = num(*r, "frequency_ghz", p.frequency_ghz);
        p.noise_figure_db = num(*r, "noise_figure_db", p.noise_figure_db);
        p.wall_loss_db = num(*r, "wall_loss_db", p.wall_loss_db);
        p.mac_efficiency = num(*r, "mac_efficiency", p.mac_efficiency);
        p.visibility_snr_db = num(*r, "visibility_snr_db", p.visibility_snr_db);
    }
    auto nodes = doc.find("nodes");
    if (nodes == doc.end() || !nodes->is_array() || nodes->empty()) {
        error = "world: no nodes";
        return -1;
    }
    world.nodes.clear();
    world.files.clear();
    world.dirs.clear();
    for (const auto &n : *nodes) {
        if (!n.is_object()) {
            error = "world: a node is not an object";
            return -1;
        }
        sim_node node;
        int index = static_cast<int>(world.nodes.size());
        node.name = text(n, "name", "n" + std::to_string(index + 1));
        // The name becomes the first part of the node's paths in the file map, so a slash or a
        // leading dot is refused. Default names take part in the duplicate test: if the second
        // node is called "n3", an unnamed third one clashes with it. The empty test must come
        // first, before name[0] is read.
        if (node.name.empty() || node.name.find('/') != std::string::npos || node.name[0] == '.' ||
            sim_node_index(world, node.name) >= 0) {
            error = "world: bad or repeated node name " + node.name;
            return -1;
        }
        node.ip = text(n, "ip", "");
        node.x = num(n, "x", 0);
        node.y = num(n, "y", 0);
        node.heading_deg = num(n, "heading", 0);
        node.role = static_cast<int>(num(n, "role", 0));
        node.extra_clients = static_cast<int>(num(n, "clients", 2));
        if (auto f = n.find("ifaces"); f != n.end() && f->is_object()) {
            for (auto it = f->begin(); it != f->end(); ++it) {
                // A value that is not a string becomes an empty text, which is_mac then refuses.
                std::string mac = it->is_string() ? sim_lower(it->get<std::string>()) : "";
                if (!is_mac(mac) || it.key().empty() || it.key().find('/') != std::string::npos) {
                    error = "world: bad interface " + it.key() + " of " + node.name;
                    return -1;
                }
                node.ifaces[it.key()] = mac;
            }
        }
        // Presence counts here, not the value: an option set to an empty text still creates the
        // uci file and still keeps ath23 out of the default interfaces.
        bool mld = n.contains("uci_backhaul_mld");
        if (node.ifaces.empty()) {
            // ath2 is the radio's own interface (the channel watch asks it on
            // every node); ath22 the backhaul that role 0 reports; a role-1
            // node without the uci option reports ath23 as its first interface.
            node.ifaces["ath2"] = default_mac(index, "ath2");
            node.ifaces["ath22"] = default_mac(index, "ath22");
            if (node.role == 1 && !mld)
                node.ifaces["ath23"] = default_mac(index, "ath23");
        }
        world.nodes.push_back(node);
        std::string base = "/" + node.name;
        world.dirs.push_back(base);
        for (const char *d : {"iw", "uci", "fail", "proc"})
            world.dirs.push_back(base + "/" + d);
        for (const auto &iface : node.ifaces)
            world.files[base + "/iw/" + iface.first] = iface.second + "\n";
        // The channel is kept as file text, not set on the node, and the fraction is cut off: 36.9
        // is stored as 36.
        world.files[base + "/channel"] = std::to_string(static_cast<int>(num(n, "channel", 37))) + "\n";
        if (mld)
            world.files[base + "/uci/repacd.MAPConfig.BackhaulMld"] = text(n, "uci_backhaul_mld", "") + "\n";
    }
    size_t count = world.nodes.size();
    // Walls a link crosses unless its entry says: one per `walls_per_m` metres of distance.
    double walls_per_m = num(doc, "walls_per_m", 0);
    // Every unordered pair gets one link, with a below b. Three nodes give 0-1, 0-2 and 1-2, so
    // the entries read below adjust existing links and never add one.
    world.links.clear();
    for (size_t a = 0; a < count; ++a)
        for (size_t b = a + 1; b < count; ++b) {
            sim_link link;
            link.a = static_cast<int>(a);
            link.b = static_cast<int>(b);
            double d = std::hypot(world.nodes[a].x - world.nodes[b].x, world.nodes[a].y - world.nodes[b].y);
            // Part of a wall is dropped: 25 metres at 0.1 walls per metre is 2.5, stored as 2.
            link.walls = static_cast<int>(std::floor(d * walls_per_m));
            world.links.push_back(link);
        }
    if (auto ls = doc.find("links"); ls != doc.end() && ls->is_array()) {
        for (const auto &l : *ls) {
            int a = l.is_object() ? sim_node_index(world, text(l, "a", "")) : -1;
            int b = l.is_object() ? sim_node_index(world, text(l, "b", "")) : -1;
            sim_link *link = sim_link_between(world, a, b);
            if (!link) {
                error = "world: link between unknown nodes";
                return -1;
            }
            // An entry may name its ends in either order, but the stored link has the lower index
            // as a. If the entry has a = second node and b = first, its a_sees_b must be stored as
            // b_sees_a, and its iface_a belongs in the link's iface_b.
            bool swapped = link->a != a;
            // Without a "walls" key the count derived from the distance stays, while the loss and
            // background airtime fall back to 0.
            link->walls = static_cast<int>(num(l, "walls", link->walls));
            link->extra_loss_db = num(l, "extra_loss_db", 0);
            link->background_airtime = num(l, "background_airtime", 0);
            if (!(link->background_airtime >= 0 && link->background_airtime <= 1)) {
                error = "world: background_airtime wants a fraction 0..1";
                return -1;
            }
            // Background traffic on a single link switches the whole world to shared airtime, even
            // if "airtime" says otherwise.
            if (link->background_airtime > 0)
                world.airtime_shared = true;
            sim_visibility v = sim_visibility::automatic;
            if (sim_parse_visibility(text(l, "visibility", "auto"), v) != 0) {
                error = "world: bad visibility";
                return -1;
            }
            if (swapped && v == sim_visibility::a_sees_b)
                v = sim_visibility::b_sees_a;
            else if (swapped && v == sim_visibility::b_sees_a)
                v = sim_visibility::a_sees_b;
            link->visibility = v;
            std::string ia = text(l, "iface_a", "ath22");
            std::string ib = text(l, "iface_b", "ath22");
            // This runs in the entry's own order, before any swap, so ia is checked against the
            // entry's a. A node with its own interface list but no ath22 needs its interface named
            // in every link entry, because ath22 is the default.
            if (!world.nodes[a].ifaces.count(ia) || !world.nodes[b].ifaces.count(ib)) {
                error = "world: link names an interface its node lacks";
                return -1;
            }
            link->iface_a = swapped ? ib : ia;
            link->iface_b = swapped ? ia : ib;
        }
    }
    // Both tables are indexed by [sender][peer] over all nodes, so they can be sized only once the
    // node list is complete. sim_tick relies on these sizes without checking them.
    world.pending_frames.assign(count, std::vector<long>(count, 0));
    for (auto &node : world.nodes)
        node.windows.assign(count, sim_window{});
    return 0;
}

std::string sim_world_json(const sim_world &world)
{
    json nodes = json::array();
    for (size_t i = 0; i < world.nodes.size(); ++i) {
        const sim_node &n = world.nodes[i];
        json node = {{"name", n.name}, {"ip", n.ip},          {"x", n.x},
                     {"y", n.y},       {"heading", n.heading_deg}, {"role", n.role},
                     {"ifaces", n.ifaces}, {"clients", n.extra_clients},
                     {"channel", sim_node_channel(world, static_cast<int>(i))}};
        // The option is written only if its file exists, since the loader gives meaning to the
        // mere presence of the key.
        if (sim_node_file_exists(world, static_cast<int>(i), "uci/repacd.MAPConfig.BackhaulMld")) {
            std::string v = sim_node_file(world, static_cast<int>(i), "uci/repacd.MAPConfig.BackhaulMld");
            node["uci_backhaul_mld"] = v.substr(0, v.find('\n'));
        }
        nodes.push_back(node);
    }
    json links = json::array();
    for (const auto &l : world.links) {
        // Links with nothing special are left out. Walls derived from distance are written as
        // explicit counts, and walls_per_m itself is not written, so a link omitted here with 0
        // walls also loads again with 0.
        if (l.walls == 0 && l.extra_loss_db == 0 && l.visibility == sim_visibility::automatic && !l.cut &&
            l.iface_a == "ath22" && l.iface_b == "ath22" && l.background_airtime == 0)
            continue;
        links.push_back({{"a", world.nodes[l.a].name},
                         {"b", world.nodes[l.b].name},
                         {"walls", l.walls},
                         {"extra_loss_db", l.extra_loss_db},
                         {"visibility", sim_visibility_name(l.visibility)},
                         {"iface_a", l.iface_a},
                         {"iface_b", l.iface_b},
                         {"cut", l.cut}});
        if (l.background_airtime > 0)
            links.back()["background_airtime"] = l.background_airtime;
    }
    json out = {{"seed", world.seed}, {"noise_db", world.noise_sigma_db}, {"nodes", nodes}, {"links", links}};
    // Keys a world without fading or shared airtime never had stay out.
    if (world.has_fading_key)
        out["fading"] = {{"sigma_db", world.fading.sigma_db},
                         {"coherence_s", world.fading.coherence_s},
                         {"shadowing_db", world.fading.shadowing_db},
                         {"shadowing_coherence_s", world.fading.shadowing_coherence_s},
                         {"seed", world.fading.seed}};
    if (world.airtime_shared)
        out["airtime"] = "shared";
    return out.dump(2) + "\n";
}
