#include "world.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <sstream>

using json = nlohmann::json;

namespace {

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

std::string lower(std::string s)
{
    for (char &c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool is_mac(const std::string &s)
{
    if (s.size() != 17)
        return false;
    for (size_t i = 0; i < 17; ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (i % 3 == 2 ? c != ':' : !std::isxdigit(c))
            return false;
    }
    return true;
}

std::string default_mac(int index, const std::string &ifname)
{
    int tail = ifname == "ath2" ? 0x02 : ifname == "ath23" ? 0x23 : 0x22;
    char buf[18];
    snprintf(buf, sizeof buf, "02:0a:00:%02x:%02x:%02x", (index + 1) >> 8 & 0xff, (index + 1) & 0xff,
             tail);
    return buf;
}

const char *visibility_name(sim_visibility v)
{
    switch (v) {
    case sim_visibility::both: return "both";
    case sim_visibility::none: return "none";
    case sim_visibility::a_sees_b: return "a->b";
    case sim_visibility::b_sees_a: return "b->a";
    default: return "auto";
    }
}

int parse_visibility(const std::string &s, sim_visibility &out)
{
    static const std::pair<const char *, sim_visibility> names[] = {
        {"auto", sim_visibility::automatic}, {"both", sim_visibility::both},
        {"none", sim_visibility::none},      {"a->b", sim_visibility::a_sees_b},
        {"b->a", sim_visibility::b_sees_a}};
    for (const auto &n : names)
        if (s == n.first) {
            out = n.second;
            return 0;
        }
    return -1;
}

std::vector<std::string> split_words(const std::string &line)
{
    std::vector<std::string> words;
    std::istringstream in(line);
    std::string w;
    while (in >> w)
        words.push_back(w);
    return words;
}

int parse_int(const std::string &s, long long lo, long long hi, long long &out)
{
    if (s.empty())
        return -1;
    size_t i = 0;
    bool negative = false;
    if (s[0] == '-' || s[0] == '+') {
        negative = s[0] == '-';
        i = 1;
    }
    if (i >= s.size())
        return -1;
    long long v = 0;
    for (; i < s.size(); ++i) {
        if (!std::isdigit(static_cast<unsigned char>(s[i])))
            return -1;
        v = v * 10 + (s[i] - '0');
        if (v > 1000000000000LL)
            return -1;
    }
    v = negative ? -v : v;
    if (v < lo || v > hi)
        return -1;
    out = v;
    return 0;
}

// "0x100" + 4 hex digits and "0x" + 8 hex digits back into a MAC text.
std::string mac_from_halves(const std::string &high, const std::string &low)
{
    if (high.size() != 9 || high.compare(0, 5, "0x100") != 0 || low.size() != 10 ||
        low.compare(0, 2, "0x") != 0)
        return "";
    std::string digits = high.substr(5) + low.substr(2);
    for (char c : digits)
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return "";
    std::string mac;
    for (size_t i = 0; i < 12; i += 2) {
        if (i)
            mac += ':';
        mac += digits.substr(i, 2);
    }
    return lower(mac);
}

std::string node_path(const sim_world &world, int i, const std::string &rel)
{
    return "/" + world.nodes[i].name + "/" + rel;
}

double gaussian(sim_world &world)
{
    std::normal_distribution<double> dist(0.0, 1.0);
    return dist(world.rng);
}

} // namespace

int sim_node_index(const sim_world &world, const std::string &name)
{
    for (size_t i = 0; i < world.nodes.size(); ++i)
        if (world.nodes[i].name == name)
            return static_cast<int>(i);
    return -1;
}

int sim_node_by_mac(const sim_world &world, const std::string &mac)
{
    std::string m = lower(mac);
    for (size_t i = 0; i < world.nodes.size(); ++i)
        for (const auto &iface : world.nodes[i].ifaces)
            if (iface.second == m)
                return static_cast<int>(i);
    return -1;
}

const sim_link *sim_link_between(const sim_world &world, int i, int j)
{
    if (i == j || i < 0 || j < 0)
        return nullptr;
    int a = std::min(i, j);
    int b = std::max(i, j);
    for (const auto &link : world.links)
        if (link.a == a && link.b == b)
            return &link;
    return nullptr;
}

sim_link *sim_link_between(sim_world &world, int i, int j)
{
    return const_cast<sim_link *>(sim_link_between(static_cast<const sim_world &>(world), i, j));
}

static double link_snr(const sim_world &world, int i, int tx, int j, int rx)
{
    const sim_link *link = sim_link_between(world, i, j);
    const sim_node &a = world.nodes[i];
    const sim_node &b = world.nodes[j];
    radio_endpoint ea{a.x, a.y, a.heading_deg};
    radio_endpoint eb{b.x, b.y, b.heading_deg};
    return radio_link_snr_db(world.radio, ea, tx, eb, rx, link ? link->walls : 0,
                             link ? link->extra_loss_db : 0.0);
}

bool sim_sees(const sim_world &world, int i, int j)
{
    const sim_link *link = sim_link_between(world, i, j);
    if (!link || link->cut)
        return false;
    bool i_is_a = link->a == i;
    switch (link->visibility) {
    case sim_visibility::both: return true;
    case sim_visibility::none: return false;
    case sim_visibility::a_sees_b: return i_is_a;
    case sim_visibility::b_sees_a: return !i_is_a;
    default:
        return link_snr(world, i, SIM_PATTERN_OMNI, j, SIM_PATTERN_OMNI) >=
               world.radio.visibility_snr_db;
    }
}

bool sim_carries(const sim_world &world, int i, int j)
{
    const sim_link *link = sim_link_between(world, i, j);
    if (!link || link->cut || link->visibility == sim_visibility::none)
        return false;
    return true;
}

std::string sim_mac_seen(const sim_world &world, int i, int j)
{
    const sim_link *link = sim_link_between(world, i, j);
    const sim_node &peer = world.nodes[j];
    std::string ifname = link ? (link->a == j ? link->iface_a : link->iface_b) : "ath22";
    auto it = peer.ifaces.find(ifname);
    if (it != peer.ifaces.end())
        return it->second;
    return peer.ifaces.empty() ? "" : peer.ifaces.begin()->second;
}

int sim_tx_toward(const sim_world &world, int i, int j)
{
    const sim_node &node = world.nodes[i];
    auto it = node.tx_peer.find(sim_mac_seen(world, i, j));
    if (it != node.tx_peer.end())
        return it->second;
    for (const auto &iface : world.nodes[j].ifaces) {
        auto other = node.tx_peer.find(iface.second);
        if (other != node.tx_peer.end())
            return other->second;
    }
    return node.tx_default;
}

double sim_link_rate_kbps(const sim_world &world, int i, int tx_pattern, int j, int rx_pattern)
{
    if (!sim_carries(world, i, j))
        return 0.0;
    return radio_throughput_kbps(world.radio, link_snr(world, i, tx_pattern, j, rx_pattern));
}

int sim_world_load(sim_world &world, const std::string &source, std::string &error)
{
    json doc = json::parse(source, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) {
        error = "world: not a JSON object";
        return -1;
    }
    world.seed = static_cast<uint64_t>(num(doc, "seed", 1));
    world.rng.seed(world.seed);
    world.noise_sigma_db = num(doc, "noise_db", 0.5);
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
                std::string mac = it->is_string() ? lower(it->get<std::string>()) : "";
                if (!is_mac(mac) || it.key().empty() || it.key().find('/') != std::string::npos) {
                    error = "world: bad interface " + it.key() + " of " + node.name;
                    return -1;
                }
                node.ifaces[it.key()] = mac;
            }
        }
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
        world.files[base + "/channel"] = std::to_string(static_cast<int>(num(n, "channel", 37))) + "\n";
        if (mld)
            world.files[base + "/uci/repacd.MAPConfig.BackhaulMld"] = text(n, "uci_backhaul_mld", "") + "\n";
    }
    size_t count = world.nodes.size();
    // Walls a link crosses unless its entry says: one per `walls_per_m` metres of distance.
    double walls_per_m = num(doc, "walls_per_m", 0);
    world.links.clear();
    for (size_t a = 0; a < count; ++a)
        for (size_t b = a + 1; b < count; ++b) {
            sim_link link;
            link.a = static_cast<int>(a);
            link.b = static_cast<int>(b);
            double d = std::hypot(world.nodes[a].x - world.nodes[b].x, world.nodes[a].y - world.nodes[b].y);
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
            bool swapped = link->a != a;
            link->walls = static_cast<int>(num(l, "walls", link->walls));
            link->extra_loss_db = num(l, "extra_loss_db", 0);
            sim_visibility v = sim_visibility::automatic;
            if (parse_visibility(text(l, "visibility", "auto"), v) != 0) {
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
            if (!world.nodes[a].ifaces.count(ia) || !world.nodes[b].ifaces.count(ib)) {
                error = "world: link names an interface its node lacks";
                return -1;
            }
            link->iface_a = swapped ? ib : ia;
            link->iface_b = swapped ? ia : ib;
        }
    }
    world.pending_frames.assign(count, std::vector<long>(count, 0));
    for (auto &node : world.nodes)
        node.windows.assign(count, sim_window{});
    return 0;
}

std::string sim_node_file(const sim_world &world, int i, const std::string &rel)
{
    auto it = world.files.find(node_path(world, i, rel));
    return it == world.files.end() ? "" : it->second;
}

bool sim_node_file_exists(const sim_world &world, int i, const std::string &rel)
{
    return world.files.count(node_path(world, i, rel)) != 0;
}

static int node_channel(const sim_world &world, int i)
{
    std::string c = sim_node_file(world, i, "channel");
    long long v = 0;
    size_t end = c.find_first_of("\r\n");
    return parse_int(c.substr(0, end), 0, 100000, v) == 0 ? static_cast<int>(v) : 0;
}

int sim_apply_journal_line(sim_world &world, int i, const std::string &line)
{
    sim_node &node = world.nodes[i];
    std::vector<std::string> w = split_words(line);
    if (w.empty())
        return -1;
    const std::string &tool = w[0];
    if (tool.find('/') == std::string::npos && sim_node_file_exists(world, i, "fail/" + tool)) {
        node.journal_failed++;
        return 0;
    }
    if (tool == "iw" || tool == "uci")
        return 0;
    if (tool == "athdiag") {
        bool set = std::find(w.begin(), w.end(), "--set") != w.end();
        bool wifi2 = std::find(w.begin(), w.end(), "--wifi=2") != w.end();
        bool addr = std::find(w.begin(), w.end(), "--address=0x00A8F028") != w.end();
        bool value = std::find(w.begin(), w.end(), "--value=0x03000000") != w.end();
        if (!(set && wifi2 && addr && value))
            return -1;
        node.parallel_mode_writes++;
        node.parallel_mode_channel = node_channel(world, i);
        return 1;
    }
    if (tool != "cfg80211tool" || w.size() != 7 || w[1] != "wifi2" || w[2] != "set_sa_param")
        return -1;
    long long code = 0;
    long long value = 0;
    if (parse_int(w[5], 0, 1000, code) != 0 || parse_int(w[6], -2147483648LL, 2147483647LL, value) != 0)
        return -1;
    int v = static_cast<int>(value);
    auto remember = [&](const std::string &mac) {
        std::chrono::duration<double> t = std::chrono::steady_clock::now() - world.started;
        node.history.push_back(sim_change{t.count(), static_cast<int>(code), mac, v});
        if (node.history.size() > SIM_HISTORY_LEN)
            node.history.pop_front();
        node.radio_changes++;
    };
    if (code == 13 || code == 14) {
        if (w[3] != "0" || w[4] != "0")
            return -1;
        (code == 13 ? node.rx_pattern : node.tx_default) = v;
        remember("");
        return 1;
    }
    if (code == 15 || code == 27) {
        std::string mac = mac_from_halves(w[3], w[4]);
        if (mac.empty())
            return -1;
        if (code == 15) {
            node.tx_peer[mac] = v;
            remember(mac);
        } else {
            node.mesh_mark[mac] = v;
        }
        return 1;
    }
    return -1;
}

void sim_journal_append(sim_world &world, int i, const std::string &data)
{
    sim_node &node = world.nodes[i];
    node.journal += data;
    node.journal_partial += data;
    size_t start = 0;
    size_t end;
    while ((end = node.journal_partial.find('\n', start)) != std::string::npos) {
        std::string line = node.journal_partial.substr(start, end - start);
        start = end + 1;
        node.journal_lines++;
        int r = sim_apply_journal_line(world, i, line);
        if (r > 0)
            node.journal_applied++;
        else if (r < 0)
            node.journal_unparsed++;
    }
    node.journal_partial.erase(0, start);
}

int sim_stats_request(sim_world &world, int i, const std::string &request)
{
    sim_node &node = world.nodes[i];
    node.last_request = request;
    std::string body = request;
    while (!body.empty() && (body.back() == '\n' || body.back() == '\r' || body.back() == '\0'))
        body.pop_back();
    size_t c1 = body.find(',');
    size_t c2 = c1 == std::string::npos ? c1 : body.find(',', c1 + 1);
    long long action = 0;
    long long pattern = 0;
    if (c2 == std::string::npos || parse_int(body.substr(0, c1), 0, 9, action) != 0 ||
        parse_int(body.substr(c1 + 1, c2 - c1 - 1), -2147483648LL, 2147483647LL, pattern) != 0) {
        node.stats_bad++;
        return -1;
    }
    std::string mac = body.substr(c2 + 1);
    if (action == 1) {
        node.stats_starts++;
        int peer = sim_node_by_mac(world, mac);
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
            win.open = false;
            if (win.samples == 0)
                continue;
            int jj = static_cast<int>(j);
            char line[128];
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
    size_t count = world.nodes.size();
    for (size_t i = 0; i < count; ++i)
        for (size_t j = 0; j < count; ++j) {
            long frames = world.pending_frames[i][j];
            if (frames == 0)
                continue;
            world.pending_frames[i][j] = 0;
            int ii = static_cast<int>(i);
            int jj = static_cast<int>(j);
            sim_window &win = world.nodes[i].windows[j];
            if (!win.open || !sim_carries(world, ii, jj))
                continue;
            double snr = link_snr(world, ii, sim_tx_toward(world, ii, jj), jj, world.nodes[j].rx_pattern) +
                         world.noise_sigma_db * gaussian(world);
            double rate = radio_throughput_kbps(world.radio, snr);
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
    j["channel"] = node_channel(world, i);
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

std::string sim_oracle_json(const sim_world &world)
{
    size_t count = world.nodes.size();
    json pairs = json::array();
    double total_best = 0;
    double total_current = 0;
    double total_omni = 0;
    std::vector<std::vector<int>> paired(count);
    for (const auto &link : world.links) {
        if (!sim_sees(world, link.a, link.b) || !sim_sees(world, link.b, link.a))
            continue;
        paired[link.a].push_back(link.b);
        paired[link.b].push_back(link.a);
        // The left end is the one with the smaller MAC, as the coordinator orders a pair.
        std::string mac_a = sim_mac_seen(world, link.b, link.a);
        std::string mac_b = sim_mac_seen(world, link.a, link.b);
        int l = mac_a <= mac_b ? link.a : link.b;
        int r = l == link.a ? link.b : link.a;
        json sums = json::array();
        double best = -1.0;
        int best_k = 0;
        for (int k = 0; k < 16; ++k) {
            int pl = k % 4;
            int pr = k / 4;
            double s = sim_link_rate_kbps(world, l, pl, r, pr) + sim_link_rate_kbps(world, r, pr, l, pl);
            sums.push_back(std::lround(s));
            if (s > best) {
                best = s;
                best_k = k;
            }
        }
        double cur_lr = sim_link_rate_kbps(world, l, sim_tx_toward(world, l, r), r, world.nodes[r].rx_pattern);
        double cur_rl = sim_link_rate_kbps(world, r, sim_tx_toward(world, r, l), l, world.nodes[l].rx_pattern);
        double omni = sim_link_rate_kbps(world, l, 3, r, 3) + sim_link_rate_kbps(world, r, 3, l, 3);
        total_best += best;
        total_current += cur_lr + cur_rl;
        total_omni += omni;
        pairs.push_back({{"key", sim_mac_seen(world, r, l) + "-" + sim_mac_seen(world, l, r)},
                         {"left", world.nodes[l].name},
                         {"right", world.nodes[r].name},
                         {"mac_L", sim_mac_seen(world, r, l)},
                         {"mac_R", sim_mac_seen(world, l, r)},
                         {"best", {{"left", best_k % 4}, {"right", best_k / 4}, {"kbps", std::lround(best)}}},
                         {"sums_kbps", sums},
                         {"current",
                          {{"tx_L", sim_tx_toward(world, l, r)},
                           {"tx_R", sim_tx_toward(world, r, l)},
                           {"rx_L", world.nodes[l].rx_pattern},
                           {"rx_R", world.nodes[r].rx_pattern},
                           {"kbps_LR", std::lround(cur_lr)},
                           {"kbps_RL", std::lround(cur_rl)},
                           {"kbps", std::lround(cur_lr + cur_rl)}}},
                         {"omni_kbps", std::lround(omni)}});
        // The noise-free sum of the combination now in place, when both tx patterns are 0..3.
        int tl = sim_tx_toward(world, l, r);
        int tr = sim_tx_toward(world, r, l);
        pairs.back()["current"]["sum_of_current_combination"] =
            tl >= 0 && tl < 4 && tr >= 0 && tr < 4 ? sums[tl + 4 * tr] : json(nullptr);
    }
    json nodes = json::object();
    for (size_t i = 0; i < count; ++i) {
        int ii = static_cast<int>(i);
        double best = -1.0;
        int best_p = 0;
        json scores = json::array();
        for (int p = 0; p < 4; ++p) {
            double s = 0;
            for (int j : paired[i])
                s += sim_link_rate_kbps(world, j, sim_tx_toward(world, j, ii), ii, p);
            scores.push_back(std::lround(s));
            if (s > best) {
                best = s;
                best_p = p;
            }
        }
        json neighbours = json::array();
        for (int j : paired[i])
            neighbours.push_back(world.nodes[j].name);
        nodes[world.nodes[i].name] = {{"rx_best", best_p},
                                      {"rx_scores_kbps", scores},
                                      {"rx_current", world.nodes[i].rx_pattern},
                                      {"paired_with", neighbours}};
    }
    json out;
    out["pairs"] = pairs;
    out["nodes"] = nodes;
    out["total_kbps"] = {{"current", std::lround(total_current)},
                         {"best_per_pair", std::lround(total_best)},
                         {"all_omni", std::lround(total_omni)}};
    out["noise_db"] = world.noise_sigma_db;
    return out.dump(2) + "\n";
}

std::string sim_world_json(const sim_world &world)
{
    json nodes = json::array();
    for (size_t i = 0; i < world.nodes.size(); ++i) {
        const sim_node &n = world.nodes[i];
        json node = {{"name", n.name}, {"ip", n.ip},          {"x", n.x},
                     {"y", n.y},       {"heading", n.heading_deg}, {"role", n.role},
                     {"ifaces", n.ifaces}, {"clients", n.extra_clients},
                     {"channel", node_channel(world, static_cast<int>(i))}};
        if (sim_node_file_exists(world, static_cast<int>(i), "uci/repacd.MAPConfig.BackhaulMld")) {
            std::string v = sim_node_file(world, static_cast<int>(i), "uci/repacd.MAPConfig.BackhaulMld");
            node["uci_backhaul_mld"] = v.substr(0, v.find('\n'));
        }
        nodes.push_back(node);
    }
    json links = json::array();
    for (const auto &l : world.links) {
        if (l.walls == 0 && l.extra_loss_db == 0 && l.visibility == sim_visibility::automatic && !l.cut &&
            l.iface_a == "ath22" && l.iface_b == "ath22")
            continue;
        links.push_back({{"a", world.nodes[l.a].name},
                         {"b", world.nodes[l.b].name},
                         {"walls", l.walls},
                         {"extra_loss_db", l.extra_loss_db},
                         {"visibility", visibility_name(l.visibility)},
                         {"iface_a", l.iface_a},
                         {"iface_b", l.iface_b},
                         {"cut", l.cut}});
    }
    json out = {{"seed", world.seed}, {"noise_db", world.noise_sigma_db}, {"nodes", nodes}, {"links", links}};
    return out.dump(2) + "\n";
}

int sim_control(sim_world &world, const std::string &line, std::string &error)
{
    std::vector<std::string> w = split_words(line);
    if (w.empty())
        return 0;
    if (w[0] == "noise" && w.size() == 2) {
        char *end = nullptr;
        double v = std::strtod(w[1].c_str(), &end);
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
    sim_link *link = sim_link_between(world, sim_node_index(world, w[1]), sim_node_index(world, w[2]));
    if (!link) {
        error = "no link between " + w[1] + " and " + w[2];
        return -1;
    }
    bool given_order = link->a == sim_node_index(world, w[1]);
    if ((w[0] == "cut" || w[0] == "restore") && w.size() == 3) {
        link->cut = w[0] == "cut";
        return 0;
    }
    if (w[0] == "visibility" && w.size() == 4) {
        sim_visibility v;
        if (parse_visibility(w[3], v) != 0) {
            error = "visibility: auto, both, none, a->b or b->a";
            return -1;
        }
        if (!given_order && v == sim_visibility::a_sees_b)
            v = sim_visibility::b_sees_a;
        else if (!given_order && v == sim_visibility::b_sees_a)
            v = sim_visibility::a_sees_b;
        link->visibility = v;
        return 0;
    }
    if (w[0] == "walls" && w.size() == 4) {
        long long v = 0;
        if (parse_int(w[3], 0, 100, v) != 0) {
            error = "walls: want 0..100";
            return -1;
        }
        link->walls = static_cast<int>(v);
        return 0;
    }
    if (w[0] == "loss" && w.size() == 4) {
        char *end = nullptr;
        double v = std::strtod(w[3].c_str(), &end);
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
