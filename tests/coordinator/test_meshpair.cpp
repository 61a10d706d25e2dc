// The mesh pair table: keys, links, pairs with their sides, trained copies,
// inactive pair deletion and flushes.
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "capture.h"
#include "coordinator_fixture.h"
#include "orvik_ath.h"
#include "orvik_coordinator_state.h"
#include "orvik_meshpair.h"
#include "orvik_utils.h"

namespace {

// Builds a zeroed node by value, so fields not set here stay 0. Both strings are copied with no
// length check; a MAC takes 17 characters plus the terminator, which exactly fills its field.
struct ath make_ath(const char *ip, const char *mac, bool mesh_node = true)
{
    struct ath a {};
    std::strcpy(a.ip, ip);
    std::strcpy(a.mac, mac);
    INIT_SA_LIST_HEAD(&a.neighbours);
    a.is_mesh_node = mesh_node;
    return a;
}

// Walks the list from its head and keeps that order. Pairs go in at the front, so the newest key
// comes first.
std::vector<std::string> pair_keys()
{
    std::vector<std::string> keys;
    SA_LIST_FOR_EACH(mp, &coordinator->mesh_pair_list, struct mesh_pair, list)
    {
        keys.push_back(mp->key);
    }
    return keys;
}

// Does for the trained copies what pair_keys() does for the current pairs; they sit in a separate
// list with its own counter.
std::vector<std::string> trained_keys()
{
    std::vector<std::string> keys;
    SA_LIST_FOR_EACH(tmp, &coordinator->trained_mesh_pair_list, struct trained_mesh_pair, list)
    {
        keys.push_back(tmp->key);
    }
    return keys;
}

// The tests work on the global coordinator, which SetUp renews and TearDown empties. Pairs keep
// pointers to the nodes they were made from, and `left` and `right` are members of the fixture, so
// they still exist while TearDown flushes the pairs.
class MeshPairTable : public ::testing::Test {
  protected:
    void SetUp() override
    {
        log_init(LOG_INFO);
        fresh_coordinator();
    }
    void TearDown() override
    {
        orvik_flush_mesh_pairs(coordinator);
        orvik_flush_trained_mesh_pairs(coordinator);
        // The MeshNodesAreTheAthsAmongTheModuleClients test fills the client list through
        // orvik_save_client_macs(), so that list is emptied here along with the pairs.
        orvik_flush_module_client(coordinator);
    }

    // Adds a pair on radio 2 and returns it. The key comes from the generator, so callers may pass
    // the nodes in either order. EXPECT is used since ASSERT cannot return from a function with a
    // result; the pointer means something only if the add succeeded.
    struct mesh_pair *add_pair(struct ath *a, struct ath *b)
    {
        char key[ORVIK_KEY_LEN] = {};
        EXPECT_EQ(orvik_generate_mesh_pair_key(key, a, b), 0);
        EXPECT_EQ(orvik_mesh_pair_add(coordinator, a, b, key, 2), 0);
        // A new pair is linked right behind the head, so `next` is the one just added even when
        // others are in the list.
        return SA_LIST_ENTRY(coordinator->mesh_pair_list.next, struct mesh_pair, list);
    }

    // The MAC of `left` sorts before that of `right`, so the names agree with the sides the table
    // assigns: aa... becomes the L side and bb... the R side.
    struct ath left = make_ath("127.0.0.2", "aa:00:00:00:00:01");
    struct ath right = make_ath("127.0.0.3", "bb:00:00:00:00:01");
};

// The order is that of the characters, not of the hexadecimal values. In the third case '9' sorts
// before 'a'. In the fourth 'A' sorts before 'a', so AA:...:02 goes first although its last byte
// is the larger one.
TEST_F(MeshPairTable, KeyPutsTheSmallerMacFirst)
{
    struct Case {
        const char *a;
        const char *b;
        const char *key;
    } cases[] = {
        {"aa:00:00:00:00:01", "bb:00:00:00:00:01", "aa:00:00:00:00:01-bb:00:00:00:00:01"},
        {"bb:00:00:00:00:01", "aa:00:00:00:00:01", "aa:00:00:00:00:01-bb:00:00:00:00:01"},
        {"a0:00:00:00:00:01", "90:00:00:00:00:01", "90:00:00:00:00:01-a0:00:00:00:00:01"},
        {"aa:00:00:00:00:01", "AA:00:00:00:00:02", "AA:00:00:00:00:02-aa:00:00:00:00:01"},
    };
    for (const Case &c : cases) {
        struct ath a = make_ath("127.0.0.2", c.a);
        struct ath b = make_ath("127.0.0.3", c.b);
        char key[ORVIK_KEY_LEN] = {};
        EXPECT_EQ(orvik_generate_mesh_pair_key(key, &a, &b), 0);
        EXPECT_STREQ(key, c.key);
    }

    // Same MAC as `left` but another address: two equal MACs cannot form a pair, whatever their
    // IPs.
    struct ath twin = make_ath("127.0.0.4", "aa:00:00:00:00:01");
    // The preset text shows whether a refused call wrote to the buffer. Both refusals must leave
    // it as it is and log nothing.
    char key[ORVIK_KEY_LEN] = "untouched";
    StdoutCapture capture;
    EXPECT_EQ(orvik_generate_mesh_pair_key(key, &left, &twin), -1);
    EXPECT_EQ(orvik_generate_mesh_pair_key(key, &left, nullptr), -1);
    std::string out = capture.finish();
    EXPECT_EQ(out, "");
    EXPECT_STREQ(key, "untouched");
}

TEST_F(MeshPairTable, KeySplit)
{
    char mac1[ORVIK_MAC_LEN] = {};
    char mac2[ORVIK_MAC_LEN] = {};
    // The key is cut at the '-', which cannot occur inside a colon-separated MAC.
    EXPECT_EQ(orvik_split_meshkey("aa:00:00:00:00:01-bb:00:00:00:00:01", mac1, mac2), 0);
    EXPECT_STREQ(mac1, "aa:00:00:00:00:01");
    EXPECT_STREQ(mac2, "bb:00:00:00:00:01");

    // Each part is bounded by its 18-byte field.
    EXPECT_EQ(orvik_split_meshkey("aa:00:00:00:00:01:ff-bb:00:00:00:00:01:ff", mac1, mac2), 0);
    EXPECT_STREQ(mac1, "aa:00:00:00:00:01");
    EXPECT_STREQ(mac2, "bb:00:00:00:00:01");

    StdoutCapture capture;
    // Without a '-' the call fails and logs the key. The contents of mac1 and mac2 are not checked
    // after that.
    EXPECT_EQ(orvik_split_meshkey("aa:00:00:00:00:01", mac1, mac2), -1);
    std::string out = capture.finish();
    EXPECT_NE(out.find("Invalid key format: (aa:00:00:00:00:01), missing separator\n"), std::string::npos) << out;
}

TEST_F(MeshPairTable, PairSidesFollowTheKey)
{
    // Either argument order gives the same sides.
    for (bool swapped : {false, true}) {
        // Empties the table between the two rounds; otherwise the second add would meet the same
        // key again and the count of 1 would prove nothing.
        orvik_flush_mesh_pairs(coordinator);
        struct mesh_pair *mp = swapped ? add_pair(&right, &left) : add_pair(&left, &right);
        EXPECT_EQ(coordinator->mesh_pair_count, 1);
        EXPECT_STREQ(mp->key, "aa:00:00:00:00:01-bb:00:00:00:00:01");
        // The pair points at the caller's node objects themselves, so they must outlive it. The
        // MAC and IP strings are held in the pair as well.
        EXPECT_EQ(mp->left_ath, &left);
        EXPECT_EQ(mp->right_ath, &right);
        EXPECT_STREQ(mp->mac_L, "aa:00:00:00:00:01");
        EXPECT_STREQ(mp->ip_L, "127.0.0.2");
        EXPECT_STREQ(mp->mac_R, "bb:00:00:00:00:01");
        EXPECT_STREQ(mp->ip_R, "127.0.0.3");
        EXPECT_EQ(mp->radio_id, 2);
        EXPECT_FALSE(mp->trained);
        EXPECT_EQ(mp->txcs_count, 0);
        ASSERT_NE(mp->txcs, nullptr);
        // A new pair already owns its statistics array, with ORVIK_TXCS_ENTRIES entries. The sum
        // tests two fields of an entry in one comparison.
        for (int k = 0; k < ORVIK_TXCS_ENTRIES; ++k)
            EXPECT_EQ(mp->txcs[k].nframes_L + mp->txcs[k].pattern_R, 0);
    }
    StdoutCapture capture;
    // The lookup has three results: 1 for a known key, 0 for an unknown one and -1 without a
    // coordinator. The message appears for the hit alone, hence one occurrence after three calls.
    EXPECT_EQ(orvik_mesh_pair_find(coordinator, "aa:00:00:00:00:01-bb:00:00:00:00:01"), 1);
    EXPECT_EQ(orvik_mesh_pair_find(coordinator, "aa:00:00:00:00:01-cc:00:00:00:00:01"), 0);
    EXPECT_EQ(orvik_mesh_pair_find(nullptr, "aa:00:00:00:00:01-bb:00:00:00:00:01"), -1);
    std::string out = capture.finish();
    EXPECT_EQ(count_occurrences(out, "MeshPair key: aa:00:00:00:00:01-bb:00:00:00:00:01 already exists\n"), 1)
        << out;
}

TEST_F(MeshPairTable, RefusedPairsLeaveTheListUnchanged)
{
    // Its last argument clears is_mesh_node, while `left` has it set. Both ends must be mesh nodes
    // for a pair to be accepted.
    struct ath outsider = make_ath("127.0.0.4", "cc:00:00:00:00:01", false);
    struct Case {
        struct ath *b;
        const char *key;
        // Each text must appear somewhere in the output; their order is not tested.
        std::vector<const char *> messages;
    } cases[] = {
        {&outsider,
         "aa:00:00:00:00:01-cc:00:00:00:00:01",
         {"***key: aa:00:00:00:00:01-cc:00:00:00:00:01***\n", "One of the macs does not exists\n",
          "Error during mesh pair add\n"}},
        {&right,
         "aa:00:00:00:00:01bb:00:00:00:00:01",
         {"Invalid key format: (aa:00:00:00:00:01bb:00:00:00:00:01), missing separator\n",
          "Error splitting mesh key: aa:00:00:00:00:01bb:00:00:00:00:01\n"}},
        {nullptr, "aa:00:00:00:00:01-bb:00:00:00:00:01", {"NULL pointer exception for ath or neigh\n"}},
    };
    // The three cases fail for different reasons: an end that is no mesh node, a key without its
    // '-', and a missing node under a well-formed key. One coordinator serves them in turn, so a
    // pair left behind by one case would also show in the next.
    for (const Case &c : cases) {
        StdoutCapture capture;
        EXPECT_EQ(orvik_mesh_pair_add(coordinator, &left, c.b, c.key, 2), -1) << c.key;
        std::string out = capture.finish();
        for (const char *message : c.messages)
            EXPECT_NE(out.find(message), std::string::npos) << message << out;
        EXPECT_EQ(coordinator->mesh_pair_count, 0);
        // The list is circular: when it is empty, the head's `next` points back to the head. This
        // catches an entry that was linked without being counted.
        EXPECT_EQ(coordinator->mesh_pair_list.next, &coordinator->mesh_pair_list);
    }
}

TEST_F(MeshPairTable, TrainedCopyIsIndependent)
{
    struct mesh_pair *mp = add_pair(&left, &right);
    // Entry 3 is filled while txcs_count is 0. The copy must still contain it, so the whole array
    // is copied and not just the counted part.
    mp->txcs[3].avg_bitrate_ma_L = 1000.0f;
    mp->txcs_count = 0;
    ASSERT_EQ(orvik_trained_mesh_pair_add(coordinator, mp), 0);
    struct trained_mesh_pair *tmp =
        SA_LIST_ENTRY(coordinator->trained_mesh_pair_list.next, struct trained_mesh_pair, list);
    EXPECT_EQ(coordinator->trained_mesh_pair_count, 1);
    EXPECT_TRUE(tmp->active);
    // The copy is marked trained although the flag of a newly added pair starts out false.
    EXPECT_TRUE(tmp->trained);
    EXPECT_EQ(tmp->tx_pattern_L, 0);
    EXPECT_EQ(tmp->tx_pattern_R, 0);
    EXPECT_STREQ(tmp->key, mp->key);
    EXPECT_STREQ(tmp->mac_L, "aa:00:00:00:00:01");
    EXPECT_STREQ(tmp->ip_R, "127.0.0.3");
    EXPECT_EQ(tmp->radio_id, 2);
    // Different pointers mean the copy has an array of its own. With a shared one, the change
    // below would show through and the flush would leave the copy with a dangling pointer.
    ASSERT_NE(tmp->txcs, mp->txcs);
    EXPECT_EQ(tmp->txcs[3].avg_bitrate_ma_L, 1000.0f);

    mp->txcs[3].avg_bitrate_ma_L = 5.0f;
    EXPECT_EQ(tmp->txcs[3].avg_bitrate_ma_L, 1000.0f);
    // The copy outlives the pair it came from.
    orvik_flush_mesh_pairs(coordinator);
    EXPECT_EQ(tmp->txcs[3].avg_bitrate_ma_L, 1000.0f);
    EXPECT_EQ(trained_keys(), std::vector<std::string>{"aa:00:00:00:00:01-bb:00:00:00:00:01"});
}

// `second` is added between the two others, so the deletion has to remove entries on both sides of
// it and keep the list linked while it walks.
TEST_F(MeshPairTable, InactiveTrainedPairsAreDeleted)
{
    struct ath third = make_ath("127.0.0.4", "cc:00:00:00:00:01");
    struct mesh_pair *first = add_pair(&left, &right);
    struct mesh_pair *second = add_pair(&right, &third);
    struct mesh_pair *last = add_pair(&left, &third);
    for (struct mesh_pair *mp : {first, second, last})
        ASSERT_EQ(orvik_trained_mesh_pair_add(coordinator, mp), 0);
    SA_LIST_FOR_EACH(tmp, &coordinator->trained_mesh_pair_list, struct trained_mesh_pair, list)
    {
        // Leaves just the copy with the key of `second` active. The pairs themselves stay in their
        // own list, so second->key can still be read after the deletion.
        tmp->active = std::strcmp(tmp->key, second->key) == 0;
    }
    orvik_check_trained_mesh_pair(coordinator);
    EXPECT_EQ(trained_keys(), std::vector<std::string>{second->key});
    EXPECT_EQ(coordinator->trained_mesh_pair_count, 1);
}

TEST_F(MeshPairTable, MeshNodesAreTheAthsAmongTheModuleClients)
{
    left.is_mesh_node = false;
    right.is_mesh_node = false;
    sa_list_add(&left.list, &coordinator->ath_list);
    sa_list_add(&right.list, &coordinator->ath_list);
    // Three clients: a MAC that no node has, the exact MAC of `left`, and the MAC of `right` in
    // another case. Only the second one may turn a node into a mesh node.
    std::string text = "02:00:00:00:00:09\naa:00:00:00:00:01\nBB:00:00:00:00:01\n";
    orvik_save_client_macs(coordinator, text.data(), &left);
    EXPECT_EQ(orvik_add_allow_mac_for_mesh_pair(coordinator), 0);
    EXPECT_TRUE(left.is_mesh_node);
    EXPECT_FALSE(right.is_mesh_node); // client MACs are compared exactly
    INIT_SA_LIST_HEAD(&coordinator->ath_list); // the aths belong to the test
    EXPECT_EQ(orvik_add_allow_mac_for_mesh_pair(nullptr), -1);
}

TEST_F(MeshPairTable, SideOfAnAthInATrainedPair)
{
    struct mesh_pair *mp = add_pair(&left, &right);
    ASSERT_EQ(orvik_trained_mesh_pair_add(coordinator, mp), 0);
    struct trained_mesh_pair *tmp =
        SA_LIST_ENTRY(coordinator->trained_mesh_pair_list.next, struct trained_mesh_pair, list);
    struct ath other = make_ath("127.0.0.4", "cc:00:00:00:00:01");
    // The result names the side: 0 for left, 1 for right, -1 for a node that is in neither place.
    // Code that uses it as an index has to rule out -1 first.
    EXPECT_EQ(orvik_check_ath_in_mesh_pair(tmp, &left), 0);
    EXPECT_EQ(orvik_check_ath_in_mesh_pair(tmp, &right), 1);
    EXPECT_EQ(orvik_check_ath_in_mesh_pair(tmp, &other), -1);
}

TEST_F(MeshPairTable, LinksAndFlushes)
{
    // Flushing empty lists must be harmless and keep the counters at 0.
    orvik_flush_mesh_pairs(coordinator);
    orvik_flush_trained_mesh_pairs(coordinator);
    EXPECT_EQ(coordinator->mesh_pair_count, 0);
    EXPECT_EQ(coordinator->trained_mesh_pair_count, 0);

    struct neighbour n {};
    std::strcpy(n.mac, "bb:00:00:00:00:01");
    n.radioidx = 2;
    // A link records one direction: the MAC of the reporting node and that of the neighbour it
    // lists, with the radio taken from the neighbour entry. A call without a node adds nothing, so
    // the count stays at 1.
    ASSERT_EQ(orvik_mesh_pair_link_create(coordinator, &left, &n), 0);
    struct mesh_link *link = SA_LIST_ENTRY(coordinator->mesh_link_list.next, struct mesh_link, list);
    EXPECT_STREQ(link->ath_mac, "aa:00:00:00:00:01");
    EXPECT_STREQ(link->neighbour_mac, "bb:00:00:00:00:01");
    EXPECT_EQ(link->radio_id, 2);
    EXPECT_EQ(link->ath, &left);
    EXPECT_EQ(orvik_mesh_pair_link_create(coordinator, nullptr, &n), -1);
    EXPECT_EQ(coordinator->mesh_link_count, 1);

    struct mesh_pair *mp = add_pair(&left, &right);
    ASSERT_EQ(orvik_trained_mesh_pair_add(coordinator, mp), 0);

    StdoutCapture capture;
    orvik_flush_mesh_pairs(coordinator);
    orvik_flush_trained_mesh_pairs(coordinator);
    std::string out = capture.finish();
    // Pairs are logged by the IPs of their ends, links by their MACs, so the three messages can be
    // told apart.
    EXPECT_NE(out.find("Deleting mesh_pair left ip: 127.0.0.2 - right ip: 127.0.0.3\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Deleting mesh_links left mac: aa:00:00:00:00:01 - right mac: bb:00:00:00:00:01\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("Deleting trained mesh_pair left ip: 127.0.0.2 - right ip: 127.0.0.3\n"), std::string::npos)
        << out;
    EXPECT_EQ(coordinator->mesh_pair_count, 0);
    EXPECT_EQ(coordinator->mesh_link_count, 0);
    EXPECT_EQ(coordinator->trained_mesh_pair_count, 0);
    EXPECT_TRUE(pair_keys().empty());
    EXPECT_TRUE(trained_keys().empty());
    EXPECT_EQ(coordinator->mesh_link_list.next, &coordinator->mesh_link_list);
}

} // namespace
