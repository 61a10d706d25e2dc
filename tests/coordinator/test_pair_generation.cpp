// Mesh pair generation from the nodes' neighbour lists (scripted slaves on
// loopback), and the topology check against the trained pairs.
#include <algorithm>
#include <cstring>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "capture.h"
#include "coordinator_fixture.h"
#include "fake_slave.h"
#include "orvik_ath.h"
#include "orvik_coordinator_state.h"
#include "orvik_meshpair.h"
#include "orvik_meshpair_generation.h"
#include "orvik_utils.h"

namespace {

// Takes a copy, so the caller's list keeps its order.
std::vector<std::string> sorted(std::vector<std::string> keys)
{
    std::sort(keys.begin(), keys.end());
    return keys;
}

// Sorted, so the comparisons do not depend on the order in which pairs were added to the list.
std::vector<std::string> pair_keys()
{
    std::vector<std::string> keys;
    SA_LIST_FOR_EACH(mp, &coordinator->mesh_pair_list, struct mesh_pair, list)
    {
        keys.push_back(mp->key);
    }
    return sorted(keys);
}

// The trained counterpart of pair_keys(), sorted as well so that the two can be compared directly.
std::vector<std::string> trained_keys()
{
    std::vector<std::string> keys;
    SA_LIST_FOR_EACH(tmp, &coordinator->trained_mesh_pair_list, struct trained_mesh_pair, list)
    {
        keys.push_back(tmp->key);
    }
    return sorted(keys);
}

// A node's slave: answers the module client list (code 9) and the mesh list
// (code 1) as set, acknowledges everything else.
struct Node {
    std::string ip;
    std::string mac;
    // The text sent back as it stands, one MAC per line; an empty string means that the node
    // reports no clients.
    std::string clients;
    std::string mesh_list;
    std::unique_ptr<FakeSlave> slave;
};

// The MACs differ in the last digit alone, so A sorts before B and B before C. The expected keys
// depend on that order.
const char *MAC_A = "02:00:00:00:00:0a";
const char *MAC_B = "02:00:00:00:00:0b";
const char *MAC_C = "02:00:00:00:00:0c";

std::string mesh_line(const char *mac)
{
    return std::string(mac) + ",2,3\n";
}

// Three nodes with a scripted slave each. A test fills in what the nodes report, then calls
// rebuild(), which takes the global coordinator through discovery and pair definition as a real
// round would.
class PairGeneration : public ::testing::Test {
  protected:
    void SetUp() override
    {
        log_init(LOG_INFO);
        fresh_coordinator();
        const char *ips[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4"};
        const char *macs[] = {MAC_A, MAC_B, MAC_C};
        for (int i = 0; i < 3; ++i) {
            nodes[i].ip = ips[i];
            nodes[i].mac = macs[i];
        }
        for (Node &node : nodes) {
            node.slave = std::make_unique<FakeSlave>(node.ip);
            ASSERT_TRUE(node.slave->listening());
            // Points into the fixture's array, whose elements do not move. The handler reads the
            // texts when a request arrives, so a test can change them after SetUp.
            Node *self = &node;
            node.slave->set_handler([self](const std::string &text) {
                // Tests for the code at the start of the request. The comma belongs to the match:
                // without it "1" would also accept codes such as 10 and 11.
                if (text.rfind("9,", 0) == 0)
                    return FakeReply::ack(self->clients);
                if (text.rfind("1,", 0) == 0)
                    return FakeReply::ack(self->mesh_list);
                return FakeReply::ack();
            });
        }
    }
    void TearDown() override { release_coordinator(); }

    // Rebuilds the registry from one discovery reply per node, as the main
    // loop does, and defines the pairs. Returns the log.
    std::string rebuild(bool *new_mesh_pairs)
    {
        // Drops the nodes, pairs and links of an earlier round, so a test can call this several
        // times and see just the latest result.
        release_coordinator();
        std::string buffer;
        for (const Node &node : nodes)
            buffer += node.ip + "," + node.mac + ",2,0\n";
        StdoutCapture capture;
        // Has to run first: it registers the nodes and fetches their client lists, and the pair
        // definition works on that registry.
        orvik_parse_broadcast_message(coordinator, buffer.data());
        orvik_define_mesh_pairs(coordinator, new_mesh_pairs);
        return capture.finish();
    }

    Node nodes[3];
};

// A pair needs two things: each end lists the other as a neighbour, and both ends appear among the
// module clients. The third case has the links both ways, but the only client reported is A, so B
// is not accepted.
TEST_F(PairGeneration, PairsAreTheLinksBothEndsReport)
{
    struct Case {
        const char *name;
        const char *clients[3];   // module clients reported by A, B, C
        const char *neighbours[3]; // neighbour lists of A, B, C
        std::vector<std::string> pairs;
        const char *log_line;
    } cases[] = {
        {"both directions",
         {MAC_B, MAC_A, ""},
         {MAC_B, MAC_A, nullptr},
         {"02:00:00:00:00:0a-02:00:00:00:00:0b"},
         "MeshPair key: 02:00:00:00:00:0a-02:00:00:00:00:0b already exists\n"},
        {"one direction only", {MAC_B, MAC_A, ""}, {MAC_B, nullptr, nullptr}, {}, nullptr},
        {"B not a module client",
         {"", MAC_A, ""},
         {MAC_B, MAC_A, nullptr},
         {},
         "One of the macs does not exists\n"},
        {"chain with a one-way link",
         {MAC_B, MAC_C, MAC_A},
         {MAC_B, MAC_A, MAC_B},
         {"02:00:00:00:00:0a-02:00:00:00:00:0b"},
         nullptr},
    };
    // The chain: A<->B both ways, C lists B, B lists A only.
    for (const Case &c : cases) {
        for (int i = 0; i < 3; ++i) {
            // An empty entry must give an empty text. A lone newline would be a line of its own in
            // the reply.
            nodes[i].clients = c.clients[i][0] != '\0' ? std::string(c.clients[i]) + "\n" : "";
            nodes[i].mesh_list = c.neighbours[i] != nullptr ? mesh_line(c.neighbours[i]) : "";
        }
        // Starts as false for each case and must become true exactly when a pair results.
        bool new_mesh_pairs = false;
        std::string out = rebuild(&new_mesh_pairs);
        EXPECT_EQ(pair_keys(), c.pairs) << c.name;
        EXPECT_EQ(new_mesh_pairs, !c.pairs.empty()) << c.name;
        EXPECT_EQ(coordinator->mesh_pair_count, static_cast<int>(c.pairs.size())) << c.name;
        if (c.log_line != nullptr) {
            EXPECT_NE(out.find(c.log_line), std::string::npos) << c.name << out;
        }
    }
}

TEST_F(PairGeneration, TwoBidirectionalLinksMakeTwoPairsWithTheSmallerMacLeft)
{
    // B<->A and B<->C, reported with the larger MAC's node first.
    nodes[0].clients = std::string(MAC_B) + "\n";
    nodes[1].clients = std::string(MAC_A) + "\n" + MAC_C + "\n";
    nodes[2].clients = std::string(MAC_B) + "\n";
    nodes[0].mesh_list = mesh_line(MAC_B);
    // B names C before A, so neither the order of the reports nor the reporting node may decide
    // which side a MAC ends up on.
    nodes[1].mesh_list = mesh_line(MAC_C) + mesh_line(MAC_A);
    nodes[2].mesh_list = mesh_line(MAC_B);
    bool new_mesh_pairs = false;
    rebuild(&new_mesh_pairs);
    EXPECT_TRUE(new_mesh_pairs);
    EXPECT_EQ(pair_keys(), (std::vector<std::string>{"02:00:00:00:00:0a-02:00:00:00:00:0b",
                                                     "02:00:00:00:00:0b-02:00:00:00:00:0c"}));
    SA_LIST_FOR_EACH(mp, &coordinator->mesh_pair_list, struct mesh_pair, list)
    {
        EXPECT_LT(std::strcmp(mp->mac_L, mp->mac_R), 0) << mp->key;
        // The key must be the two stored MACs joined in the order left, right; the lookup by key
        // relies on this.
        EXPECT_EQ(std::string(mp->mac_L) + "-" + mp->mac_R, mp->key);
        EXPECT_EQ(mp->left_ath->mac, std::string(mp->mac_L));
        EXPECT_EQ(mp->radio_id, 2);
    }
    // Links are counted per direction: one from A, two from B and one from C make 4, where the
    // pairs count 2.
    EXPECT_EQ(coordinator->mesh_link_count, 4);

    // What each node was asked, in order: its clients at discovery, the
    // MACs of the other mesh nodes, mesh optimization, its neighbours.
    auto texts = nodes[1].slave->request_texts();
    // An assertion, because the lines below index the list up to 4.
    ASSERT_EQ(texts.size(), 5u);
    EXPECT_EQ(texts[0], "9,-1,127.0.0.1 00:00:00:00:00:00\n");
    // B is told about the two other nodes but not about itself, and C comes before A although A
    // was announced first.
    EXPECT_EQ(texts[1], "0,-1,127.0.0.1 02:00:00:00:00:0c\n");
    EXPECT_EQ(texts[2], "0,-1,127.0.0.1 02:00:00:00:00:0a\n");
    // This request carries the MAC of B itself, unlike the two before it.
    EXPECT_EQ(texts[3], "6,-1,127.0.0.1 02:00:00:00:00:0b\n");
    EXPECT_EQ(texts[4], "1,-1,127.0.0.1 00:00:00:00:00:00\n");
}

// rebuild() is not called, so the slaves are listening but the coordinator knows no node. The call
// must return without a request, without a log line and without touching the flag.
TEST_F(PairGeneration, EmptyRegistrySendsNothing)
{
    bool new_mesh_pairs = false;
    StdoutCapture capture;
    orvik_define_mesh_pairs(coordinator, &new_mesh_pairs);
    std::string out = capture.finish();
    EXPECT_EQ(out, "");
    EXPECT_FALSE(new_mesh_pairs);
    for (const Node &node : nodes)
        EXPECT_TRUE(node.slave->requests().empty());
}

// ---- Topology check --------------------------------------------------------

class Topology : public ::testing::Test {
  protected:
    // No slaves are started here: the check compares two lists in memory, and the pairs are put
    // into the table directly.
    void SetUp() override
    {
        log_init(LOG_INFO);
        fresh_coordinator();
        const char *macs[] = {"02:00:00:00:00:0a", "02:00:00:00:00:0b", "02:00:00:00:00:0c", "02:00:00:00:00:0d"};
        for (int i = 0; i < 4; ++i) {
            std::strcpy(nodes[i].mac, macs[i]);
            snprintf(nodes[i].ip, sizeof nodes[i].ip, "127.0.0.%d", i + 2);
            INIT_SA_LIST_HEAD(&nodes[i].neighbours);
            // Without this flag the pair table would refuse the nodes.
            nodes[i].is_mesh_node = true;
        }
    }
    // The nodes are members of the fixture and are never put into the registry, so the two pair
    // lists are what has to be emptied.
    void TearDown() override
    {
        orvik_flush_trained_mesh_pairs(coordinator);
        orvik_flush_mesh_pairs(coordinator);
    }

    // Pairs named by node letters, "ab" = nodes a and b.
    void add_pairs(const std::vector<std::string> &names)
    {
        for (const std::string &name : names) {
            // The letter gives the index: "cd" is nodes[2] and nodes[3]. Names may use the letters
            // a to d alone, as the array has four entries.
            struct ath *a = &nodes[name[0] - 'a'];
            struct ath *b = &nodes[name[1] - 'a'];
            char key[ORVIK_KEY_LEN] = {};
            ASSERT_EQ(orvik_generate_mesh_pair_key(key, a, b), 0);
            ASSERT_EQ(orvik_mesh_pair_add(coordinator, a, b, key, 2), 0);
        }
    }

    // Joins the MACs in the order of the letters and does not sort them. The result matches the
    // table's key only when the name is in ascending order, "ab" and not "ba".
    std::string key(const std::string &name)
    {
        return std::string(nodes[name[0] - 'a'].mac) + "-" + nodes[name[1] - 'a'].mac;
    }

    struct ath nodes[4] {};
};

// The result is 0 when the pairs differ from the trained ones and -1 when they do not. The
// comparison is by key, not by number: in the replaced case both counts are 2 and the change is
// still found. Trained copies are deleted only when the count has dropped, from 3 to 2 in the
// removed case.
TEST_F(Topology, CurrentPairsComparedWithTrainedPairs)
{
    struct Case {
        const char *name;
        std::vector<std::string> trained;
        std::vector<std::string> current;
        int result;
        bool rx_update_needed; // after the call
        std::vector<std::string> trained_after;
        std::vector<std::string> untrained_after;
        std::vector<const char *> log_lines;
    } cases[] = {
        {"unchanged", {"ab", "cd"}, {"cd", "ab"}, -1, true, {"ab", "cd"}, {}, {}},
        {"pair removed",
         {"ab", "bc", "cd"},
         {"ab", "cd"},
         0,
         true,
         {"ab", "cd"},
         {},
         {"Topology has changed from 3 to 2\n", "Some mesh pairs have been removed\n",
          "Mesh pairs changed\n"}},
        {"pair added",
         {"ab", "bc"},
         {"ab", "bc", "cd"},
         0,
         false,
         {"ab", "bc"},
         {"cd"},
         {"Topology has changed from 2 to 3\n", "New mesh pairs have been added\n"}},
        // A replaced pair keeps its trained copy until the count drops.
        {"pair replaced",
         {"ab", "bc"},
         {"ab", "cd"},
         0,
         false,
         {"ab", "bc"},
         {"cd"},
         {"Topology has changed from 2 to 2\n", "New mesh pairs have been added\n"}},
    };
    for (const Case &c : cases) {
        orvik_flush_trained_mesh_pairs(coordinator);
        orvik_flush_mesh_pairs(coordinator);
        // The trained state is built the way it arises in use: pairs are added, copied, and then
        // flushed. The copies survive the flush, so the current pairs can be added anew
        // afterwards.
        add_pairs(c.trained);
        SA_LIST_FOR_EACH(mp, &coordinator->mesh_pair_list, struct mesh_pair, list)
        {
            ASSERT_EQ(orvik_trained_mesh_pair_add(coordinator, mp), 0);
        }
        orvik_flush_mesh_pairs(coordinator);
        add_pairs(c.current);

        // Unchanged must leave both flags alone: start them opposite to
        // what a change would write.
        bool topology_changed = false;
        // True for the unchanged case and false for the others. The removed case must therefore
        // turn it on, while the added and replaced cases must leave it off.
        bool rx_update_needed = c.result == -1;
        StdoutCapture capture;
        int result = orvik_check_topology_mesh(coordinator, &topology_changed, &rx_update_needed);
        std::string out = capture.finish();

        EXPECT_EQ(result, c.result) << c.name;
        EXPECT_EQ(topology_changed, c.result == 0) << c.name;
        EXPECT_EQ(rx_update_needed, c.rx_update_needed) << c.name;
        std::vector<std::string> expected_trained;
        for (const std::string &name : c.trained_after)
            expected_trained.push_back(key(name));
        EXPECT_EQ(trained_keys(), sorted(expected_trained)) << c.name;
        EXPECT_EQ(coordinator->trained_mesh_pair_count, static_cast<int>(c.trained_after.size())) << c.name;

        std::vector<std::string> untrained;
        SA_LIST_FOR_EACH(mp, &coordinator->mesh_pair_list, struct mesh_pair, list)
        {
            // Pairs start untrained when they are added, so a set flag here comes from the check,
            // which found a trained copy with the same key. What remains unset still needs
            // training.
            if (!mp->trained)
                untrained.push_back(mp->key);
        }
        std::vector<std::string> expected_untrained;
        for (const std::string &name : c.untrained_after)
            expected_untrained.push_back(key(name));
        EXPECT_EQ(sorted(untrained), sorted(expected_untrained)) << c.name;

        // A trained pair is active exactly when a current pair has its MACs.
        const std::vector<std::string> current_keys = pair_keys();
        SA_LIST_FOR_EACH(tmp, &coordinator->trained_mesh_pair_list, struct trained_mesh_pair, list)
        {
            // In the replaced case the copy of "bc" is still in the list but has no current pair,
            // so it must be inactive; "ab" has one and stays active.
            bool current = std::find(current_keys.begin(), current_keys.end(), tmp->key) != current_keys.end();
            EXPECT_EQ(tmp->active, current) << c.name << " " << tmp->key;
        }
        for (const char *line : c.log_lines)
            EXPECT_NE(out.find(line), std::string::npos) << c.name << ": " << line << out;
    }
}

TEST_F(Topology, MissingCoordinator)
{
    bool topology_changed = false;
    bool rx_update_needed = false;
    StdoutCapture capture;
    // An unchanged topology returns -1 too, so the log line is what tells the two apart. The
    // change flag must keep its value.
    EXPECT_EQ(orvik_check_topology_mesh(nullptr, &topology_changed, &rx_update_needed), -1);
    std::string out = capture.finish();
    EXPECT_NE(out.find("NULL pointer exception for Coordinator\n"), std::string::npos) << out;
    EXPECT_FALSE(topology_changed);
}

} // namespace
