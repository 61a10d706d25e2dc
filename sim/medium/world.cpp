/*
 * Answers questions about the world from its nodes, links and plain files. Most pair queries start
 * at sim_link_between, which finds the one record shared by both directions; visibility, carriage
 * and the MAC a peer is known by are then read from it relative to the asking node. Rates combine
 * that record with the node positions and the radio model. Nodes are passed as indices, and
 * lookups that fail return -1 or null.
 */
#include "world.h"

#include <algorithm>

#include "text.h"

namespace {

// Keys of world.files are absolute paths within the mount, such as "/n1/channel" for a node named
// n1.
std::string node_path(const sim_world &world, int i, const std::string &rel)
{
    return "/" + world.nodes[i].name + "/" + rel;
}

} // namespace

const char *sim_visibility_name(sim_visibility v)
{
    switch (v) {
    case sim_visibility::both: return "both";
    case sim_visibility::none: return "none";
    case sim_visibility::a_sees_b: return "a->b";
    case sim_visibility::b_sees_a: return "b->a";
    default: return "auto";
    }
}

int sim_parse_visibility(const std::string &s, sim_visibility &out)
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

int sim_node_index(const sim_world &world, const std::string &name)
{
    for (size_t i = 0; i < world.nodes.size(); ++i)
        if (world.nodes[i].name == name)
            return static_cast<int>(i);
    return -1;
}

// Only the argument is folded to lower case, so the stored interface MACs must already be lower
// case to match.
int sim_node_by_mac(const sim_world &world, const std::string &mac)
{
    std::string m = sim_lower(mac);
    for (size_t i = 0; i < world.nodes.size(); ++i)
        for (const auto &iface : world.nodes[i].ifaces)
            if (iface.second == m)
                return static_cast<int>(i);
    return -1;
}

const sim_link *sim_link_between(const sim_world &world, int i, int j)
{
    // Negative indices are accepted so that a failed sim_node_index can be passed straight in and
    // yields null.
    if (i == j || i < 0 || j < 0)
        return nullptr;
    // Links are stored with a < b, so (5, 2) and (2, 5) find the same record.
    int a = std::min(i, j);
    int b = std::max(i, j);
    for (const auto &link : world.links)
        if (link.a == a && link.b == b)
            return &link;
    return nullptr;
}

sim_link *sim_link_between(sim_world &world, int i, int j)
{
    // The cast only removes the const added for the call; the world itself came in as mutable.
    return const_cast<sim_link *>(sim_link_between(static_cast<const sim_world &>(world), i, j));
}

// A pair without a link record is computed as a clear path with no walls or extra loss. Unlike
// sim_link_between, this indexes the nodes directly, so both indices must be valid.
double sim_link_snr_db(const sim_world &world, int i, int tx, int j, int rx)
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
    // The one-way modes are stored relative to the link's ends, so the answer depends on which end
    // is asking.
    bool i_is_a = link->a == i;
    switch (link->visibility) {
    case sim_visibility::both: return true;
    case sim_visibility::none: return false;
    case sim_visibility::a_sees_b: return i_is_a;
    case sim_visibility::b_sees_a: return !i_is_a;
    default:
        // Automatic visibility uses omni patterns at both ends, so changing a node's sector never
        // alters who is listed.
        return sim_link_snr_db(world, i, SIM_PATTERN_OMNI, j, SIM_PATTERN_OMNI) >=
               world.radio.visibility_snr_db;
    }
}

// One-way visibility still carries frames in both directions; only a cut, a missing link or "none"
// stops them.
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
    // Picks the interface at j's end of the link: if j is end a, i knows it by iface_a.
    std::string ifname = link ? (link->a == j ? link->iface_a : link->iface_b) : "ath22";
    auto it = peer.ifaces.find(ifname);
    if (it != peer.ifaces.end())
        return it->second;
    // When j lacks that interface, its first one in name order stands in; a node with no
    // interfaces gives an empty string.
    return peer.ifaces.empty() ? "" : peer.ifaces.begin()->second;
}

int sim_tx_toward(const sim_world &world, int i, int j)
{
    const sim_node &node = world.nodes[i];
    auto it = node.tx_peer.find(sim_mac_seen(world, i, j));
    if (it != node.tx_peer.end())
        return it->second;
    // The pattern may have been set under another of j's interface MACs, so those are tried before
    // falling back to the default.
    for (const auto &iface : world.nodes[j].ifaces) {
        auto other = node.tx_peer.find(iface.second);
        if (other != node.tx_peer.end())
            return other->second;
    }
    return node.tx_default;
}

double sim_link_rate_kbps(const sim_world &world, int i, int tx_pattern, int j, int rx_pattern)
{
    // Tests carriage, not visibility, so a peer that i does not list can still have a rate.
    if (!sim_carries(world, i, j))
        return 0.0;
    return radio_throughput_kbps(world.radio, sim_link_snr_db(world, i, tx_pattern, j, rx_pattern));
}

std::string sim_node_file(const sim_world &world, int i, const std::string &rel)
{
    auto it = world.files.find(node_path(world, i, rel));
    // An absent file and an empty one both read as ""; sim_node_file_exists tells them apart.
    return it == world.files.end() ? "" : it->second;
}

bool sim_node_file_exists(const sim_world &world, int i, const std::string &rel)
{
    return world.files.count(node_path(world, i, rel)) != 0;
}

int sim_node_channel(const sim_world &world, int i)
{
    std::string c = sim_node_file(world, i, "channel");
    long long v = 0;
    // Only the first line counts, so "37\n" parses as 37. Without a line end, find_first_of
    // returns npos and substr takes the whole text.
    size_t end = c.find_first_of("\r\n");
    return sim_parse_int(c.substr(0, end), 0, 100000, v) == 0 ? static_cast<int>(v) : 0;
}
