/*
 * Applies the command lines that the tools report to a node's simulated radio state.
 * sim_journal_append collects written text, cuts it into complete lines and passes each to
 * sim_apply_journal_line, whose result decides which counter goes up. Accepted commands change
 * patterns, marks or the parallel mode record.
 */
#include "world_tools.h"

#include <algorithm>
#include <cctype>
#include <chrono>

#include "text.h"

namespace {

// "0x100" + 4 hex digits and "0x" + 8 hex digits back into a MAC text.
std::string mac_from_halves(const std::string &high, const std::string &low)
{
    // The two words carry the first two and last four bytes: "0x100020a" and "0x00000122" become
    // 02:0a:00:00:01:22. An empty result tells the caller to reject the line.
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
    return sim_lower(mac);
}

} // namespace

int sim_apply_journal_line(sim_world &world, int i, const std::string &line)
{
    sim_node &node = world.nodes[i];
    std::vector<std::string> w = sim_split_words(line);
    if (w.empty())
        return -1;
    const std::string &tool = w[0];
    // A file under fail/ makes that tool fail for this node, so the test comes before any state
    // changes. Tool names with a slash skip it, as the name becomes part of a path.
    if (tool.find('/') == std::string::npos && sim_node_file_exists(world, i, "fail/" + tool)) {
        node.journal_failed++;
        return 0;
    }
    if (tool == "iw" || tool == "uci")
        return 0;
    if (tool == "athdiag") {
        // The four arguments may stand in any order, but all must match exactly.
        bool set = std::find(w.begin(), w.end(), "--set") != w.end();
        bool wifi2 = std::find(w.begin(), w.end(), "--wifi=2") != w.end();
        bool addr = std::find(w.begin(), w.end(), "--address=0x00A8F028") != w.end();
        bool value = std::find(w.begin(), w.end(), "--value=0x03000000") != w.end();
        if (!(set && wifi2 && addr && value))
            return -1;
        node.parallel_mode_writes++;
        node.parallel_mode_channel = sim_node_channel(world, i);
        return 1;
    }
    if (tool != "cfg80211tool" || w.size() != 7 || w[1] != "wifi2" || w[2] != "set_sa_param")
        return -1;
    long long code = 0;
    long long value = 0;
    if (sim_parse_int(w[5], 0, 1000, code) != 0 || sim_parse_int(w[6], -2147483648LL, 2147483647LL, value) != 0)
        return -1;
    int v = static_cast<int>(value);
    auto remember = [&](const std::string &mac) {
        std::chrono::duration<double> t = std::chrono::steady_clock::now() - world.started;
        node.history.push_back(sim_change{t.count(), static_cast<int>(code), mac, v});
        // Dropping the oldest entry bounds the history, while radio_changes keeps counting.
        if (node.history.size() > SIM_HISTORY_LEN)
            node.history.pop_front();
        node.radio_changes++;
    };
    // These two codes set the node's own patterns, so both address words must be "0".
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
            // Marks are applied without a history entry and do not count as radio changes.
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
    // Text can arrive cut anywhere: "iw de" waits in journal_partial until a later write brings
    // the newline. A result of 0 raises neither counter below.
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
    // Removes the lines handled and keeps the unfinished tail; with no newline found, start is 0
    // and nothing goes.
    node.journal_partial.erase(0, start);
}
