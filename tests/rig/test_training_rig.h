// Shared pieces of the training, receive-selection, stage and mode tests:
// hand-built coordinator records and fake nodes that keep the radio state a
// slave would keep and answer statistics requests from it.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "coordinator_fixture.h"
#include "fake_slave.h"
#include "orvik_ath.h"
#include "orvik_coordinator_state.h"
#include "orvik_meshpair.h"
#include "orvik_mp_training.h"
#include "orvik_protocol.h"

namespace rig {

// ---- Records ---------------------------------------------------------------

// The three fake nodes of the selection, stage and mode tests.
namespace three_nodes {
constexpr const char *IP_A = "127.0.0.2";
constexpr const char *IP_B = "127.0.0.3";
constexpr const char *IP_C = "127.0.0.4";
constexpr const char *MAC_A = "aa:bb:cc:00:00:01";
constexpr const char *MAC_B = "aa:bb:cc:00:00:02";
constexpr const char *MAC_C = "aa:bb:cc:00:00:03";
} // namespace three_nodes

inline struct ath *add_ath(struct coordinator *c, const char *ip, const char *mac, int neighbour_count,
                           bool mesh_node = true, int eth_index = 0)
{
    auto *a = static_cast<struct ath *>(std::calloc(1, sizeof(struct ath)));
    snprintf(a->ip, sizeof a->ip, "%s", ip);
    snprintf(a->mac, sizeof a->mac, "%s", mac);
    INIT_SA_LIST_HEAD(&a->neighbours);
    a->neighbour_count = neighbour_count; // only the count matters to receive selection
    a->radioidx = ORVIK_RADIO_INDEX;
    a->eth_index = eth_index;
    a->is_mesh_node = mesh_node;
    sa_list_add(&a->list, &c->ath_list);
    c->ath_count++;
    return a;
}

// A zeroed pair record of either kind with its ends, key, radio and
// measurement table filled in; the caller links it into its list.
template <typename Pair>
inline Pair *new_pair_record(const char *ip_l, const char *mac_l, const char *ip_r, const char *mac_r)
{
    auto *pair = static_cast<Pair *>(std::calloc(1, sizeof(Pair)));
    pair->txcs = static_cast<struct txcs *>(std::calloc(ORVIK_TXCS_ENTRIES, sizeof(struct txcs)));
    snprintf(pair->ip_L, sizeof pair->ip_L, "%s", ip_l);
    snprintf(pair->mac_L, sizeof pair->mac_L, "%s", mac_l);
    snprintf(pair->ip_R, sizeof pair->ip_R, "%s", ip_r);
    snprintf(pair->mac_R, sizeof pair->mac_R, "%s", mac_r);
    snprintf(pair->key, sizeof pair->key, "%s-%s", mac_l, mac_r);
    pair->radio_id = ORVIK_RADIO_INDEX;
    return pair;
}

// A mesh pair as generation leaves it: left is the smaller MAC.
inline struct mesh_pair *add_mesh_pair(struct coordinator *c, const char *ip_l, const char *mac_l,
                                       const char *ip_r, const char *mac_r, bool trained = false)
{
    auto *mp = new_pair_record<struct mesh_pair>(ip_l, mac_l, ip_r, mac_r);
    mp->trained = trained;
    sa_list_add(&mp->list, &c->mesh_pair_list);
    c->mesh_pair_count++;
    return mp;
}

inline struct trained_mesh_pair *add_trained_pair(struct coordinator *c, const char *ip_l, const char *mac_l,
                                                  const char *ip_r, const char *mac_r, int tx_l, int tx_r)
{
    auto *tmp = new_pair_record<struct trained_mesh_pair>(ip_l, mac_l, ip_r, mac_r);
    tmp->trained = true;
    tmp->active = true;
    tmp->tx_pattern_L = tx_l;
    tmp->tx_pattern_R = tx_r;
    sa_list_add(&tmp->list, &c->trained_mesh_pair_list);
    c->trained_mesh_pair_count++;
    return tmp;
}

// ---- Waits -----------------------------------------------------------------

// Replaces the measurement wait with a recorder for the life of the object.
struct WaitRecorder {
    static inline std::vector<uint32_t> calls;
    static inline std::function<void(uint32_t)> on_call;
    void (*saved)(uint32_t) = nullptr;

    WaitRecorder()
    {
        calls.clear();
        on_call = nullptr;
        saved = orvik_measurement_wait;
        orvik_measurement_wait = [](uint32_t microseconds) {
            calls.push_back(microseconds);
            if (on_call)
                on_call(microseconds);
        };
    }
    ~WaitRecorder()
    {
        orvik_measurement_wait = saved;
        on_call = nullptr;
    }
};

// ---- Fake nodes --------------------------------------------------------------

// The patterns a slave's radio holds after the commands it received.
struct RadioState {
    int rx = 3;
    int tx_default = 3;
    std::map<std::string, int> tx_peer;
    int last_set = 3; // argument of the latest code 2
};

// A fake node's statistics line for a peer, from the patterns of both ends:
// what the node reports as its pattern index and its moving average.
struct Statistics {
    int reported_pattern;
    int avg_bitrate;
    int avg_bitrate_ma;
    bool missing = false; // the node's tools gave nothing: no line for this peer
};
using StatisticsModel = std::function<Statistics(const std::string &node_mac, int own_pattern, int peer_pattern)>;

// A set of fake nodes that answer like slaves: patterns change the radio
// state, code 5 reports one statistics line per known peer.
class FakeMesh {
  public:
    struct Node {
        std::string ip;
        std::string mac;
        std::unique_ptr<FakeSlave> slave;
        RadioState radio;
    };

    explicit FakeMesh(StatisticsModel model = nullptr) : model_(std::move(model)) {}

    Node &add(const std::string &ip, const std::string &mac)
    {
        auto node = std::make_unique<Node>();
        node->ip = ip;
        node->mac = mac;
        node->slave = std::make_unique<FakeSlave>(ip);
        Node *raw = node.get();
        raw->slave->set_handler([this, raw](const std::string &text) { return answer(*raw, text); });
        nodes_.push_back(std::move(node));
        return *raw;
    }

    Node &node(const std::string &ip)
    {
        for (auto &n : nodes_)
            if (n->ip == ip)
                return *n;
        std::abort();
    }

    RadioState radio(const std::string &ip)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return node(ip).radio;
    }

    std::vector<std::string> frames(const std::string &ip) { return node(ip).slave->request_texts(); }

    // Frames of every node whose text starts with `prefix`, in no particular order.
    int count_frames(const std::string &prefix)
    {
        int count = 0;
        for (auto &n : nodes_)
            for (const std::string &text : n->slave->request_texts())
                if (text.rfind(prefix, 0) == 0)
                    ++count;
        return count;
    }

    void clear_frames()
    {
        for (auto &n : nodes_)
            n->slave->clear_requests();
        std::lock_guard<std::mutex> lock(mutex_);
        journal_.clear();
    }

    // Every frame of every node as "<ip> <text>" and every note, in the
    // order they happened.
    std::vector<std::string> journal()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return journal_;
    }
    void note(const std::string &text)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        journal_.push_back(text);
    }

  private:
    FakeReply answer(Node &self, const std::string &text)
    {
        orvik_request request {};
        if (orvik_parse_request(text.c_str(), &request) != 4)
            return FakeReply::silence();
        std::lock_guard<std::mutex> lock(mutex_);
        journal_.push_back(self.ip + " " + text);
        switch (request.code) {
        case ORVIK_SET_PATTERN:
            self.radio.rx = self.radio.tx_default = self.radio.last_set = request.argument;
            self.radio.tx_peer[request.mac] = request.argument;
            break;
        case ORVIK_SET_PATTERN_TX:
            self.radio.tx_peer[request.mac] = request.argument;
            break;
        case ORVIK_SET_PATTERN_RX:
            self.radio.rx = self.radio.tx_default = request.argument;
            break;
        case ORVIK_STOP_TRAINING:
            return FakeReply::ack(statistics_text(self));
        default:
            break;
        }
        return FakeReply::ack();
    }

    // One line per other node: a node measures its link to every peer.
    std::string statistics_text(const Node &self)
    {
        std::string text;
        if (!model_)
            return text;
        for (auto &peer : nodes_) {
            if (peer.get() == &self)
                continue;
            Statistics s = model_(self.mac, self.radio.last_set, peer->radio.last_set);
            if (s.missing)
                continue;
            char line[128];
            snprintf(line, sizeof line, "%s,%d,0x%x,%d,%d,%d,%d\n", peer->mac.c_str(), ORVIK_RADIO_INDEX,
                     static_cast<unsigned>(s.reported_pattern), s.avg_bitrate, 100, 10, s.avg_bitrate_ma);
            text += line;
        }
        return text;
    }

    StatisticsModel model_;
    std::vector<std::unique_ptr<Node>> nodes_;
    std::vector<std::string> journal_;
    std::mutex mutex_;
};

inline std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

} // namespace rig
