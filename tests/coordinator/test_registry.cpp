// The node registry: ath entries from discovery lines, module clients,
// MAC search, MAC sharing among mesh nodes, flushes.
#include <cstdio>
#include <cstdlib>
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
#include "orvik_discovery.h"
#include "orvik_meshpair.h"
#include "orvik_node_budget.h"
#include "orvik_observations.h"
#include "orvik_utils.h"

namespace {

// No route there from the test's namespace: connects fail at once.
constexpr const char *DEAD_IP = "198.18.0.9";

// Copies the entry pointers in list order, so a test can index them; new entries go in at the
// head, which makes index 0 the newest. The entries still belong to the registry, so the pointers
// must not be used after orvik_flush_ath.
std::vector<struct ath *> aths()
{
    std::vector<struct ath *> list;
    SA_LIST_FOR_EACH(a, &coordinator->ath_list, struct ath, list)
    {
        list.push_back(a);
    }
    return list;
}

// Builds "ip mac" strings in list order, newest client first. The text is copied, so unlike the
// pointers from aths() the result stays valid after a flush.
std::vector<std::string> clients()
{
    std::vector<std::string> list;
    SA_LIST_FOR_EACH(client, &coordinator->module_client_list, struct module_client, list)
    {
        list.push_back(std::string(client->ip) + " " + client->mac);
    }
    return list;
}

// Gives each test a fresh coordinator and a listening fake node on three loopback addresses, so
// that the commands sent to them can be compared as recorded text.
class Registry : public ::testing::Test {
  protected:
    void SetUp() override
    {
        log_init(LOG_NOTICE);
        fresh_coordinator();
        for (const char *ip : {"127.0.0.2", "127.0.0.3", "127.0.0.4"}) {
            slaves[ip] = std::make_unique<FakeSlave>(ip);
            // A fatal failure in SetUp skips the test body. Without a listening fake, an expected
            // command would show up as a failed connect and hide the real cause.
            ASSERT_TRUE(slaves[ip]->listening());
        }
    }
    void TearDown() override
    {
        // TearDown also runs when an ASSERT ended the body early, so entries left in the shared
        // coordinator's lists are released in that case too.
        orvik_flush_ath(coordinator);
        orvik_flush_module_client(coordinator);
    }

    // Adds an interface without any exchange (interface index 1).
    struct ath *add_quiet(const char *ip, const char *mac, bool mesh_node = true)
    {
        // The last two arguments are the radio index and the interface index. Interface 1 is not
        // asked for its client list, so nothing lands in the fakes' request logs and even DEAD_IP
        // can be added.
        EXPECT_EQ(orvik_ath_add(coordinator, command, ip, mac, 2, 1), 0);
        // Relies on insertion at the head: the entry just added is the list head's next.
        struct ath *a = SA_LIST_ENTRY(coordinator->ath_list.next, struct ath, list);
        // Adding leaves is_mesh_node false, and MAC sharing passes over such entries, so the flag
        // is set by hand.
        a->is_mesh_node = mesh_node;
        return a;
    }

    // Keyed by address. Indexing an address without a fake would insert a null pointer, so tests
    // index just the three that SetUp filled.
    std::map<std::string, std::unique_ptr<FakeSlave>> slaves;
};

// A reply whose MAC is not six colon-separated hexadecimal pairs, or whose
// address is not a dotted IPv4 address, never reaches the registry (and so
// no command frame, pair key or status file line).
TEST_F(Registry, MalformedDiscoveryRepliesAreDroppedWithALogLine)
{
    // Each line ends in the same valid radio and interface fields, so a drop can come only from
    // the address or the MAC.
    const char *malformed[] = {
        "127.0.0.3,a\"b,2,1",                 // quote in the MAC
        "127.0.0.3,aa:bb:cc:dd:ee,2,1",        // short MAC: would split pair keys wrongly
        "127.0.0.3,aa:bb:cc:dd:ee:fg,2,1",     // not hexadecimal
        "127.0.0.3,aa-bb-cc-dd-ee-ff,2,1",     // other separators
        "127.0.0.3,aa:bb:cc:dd:e:fff,2,1",     // misplaced colon
        "localhost,aa:bb:cc:00:11:77,2,1",     // not an address
        "127.1,aa:bb:cc:00:11:77,2,1",         // shorthand
        "127.0.0.256,aa:bb:cc:00:11:77,2,1",   // octet out of range
        "127.0.0.3 ,aa:bb:cc:00:11:77,2,1",    // trailing blank
    };
    std::string text;
    for (const char *line : malformed)
        text += std::string(line) + "\n";
    // The one valid line stands last, to show that nine drops in a row do not end the parse. Its
    // upper-case AA must be stored as aa.
    text += "127.0.0.4,AA:bb:cc:00:11:66,2,1\n";
    char buffer[ORVIK_BROADCAST_BUFFER_LEN] = {};
    std::strcpy(buffer, text.c_str());

    log_init(LOG_WARNING);
    StdoutCapture capture;
    orvik_parse_broadcast_message(coordinator, buffer);
    std::string out = capture.finish();

    auto list = aths();
    // Fatal, because the checks below index list[0].
    ASSERT_EQ(list.size(), 1u) << out;
    EXPECT_STREQ(list[0]->ip, "127.0.0.4");
    EXPECT_STREQ(list[0]->mac, "aa:bb:cc:00:11:66");
    for (const char *line : malformed)
        EXPECT_NE(out.find(std::string("Discovery reply dropped, malformed MAC or IPv4 address: `") + line + "`\n"),
                  std::string::npos)
            << line << "\n" << out;
    EXPECT_TRUE(slaves["127.0.0.3"]->requests().empty());

    // LAN bytes in the warning are escaped, never written raw to the log.
    std::strcpy(buffer, "\x1b]0;pwned\x07\r\x1b[2K,Node 10.0.0.9 OK,2,0\n");
    StdoutCapture escaped;
    orvik_parse_broadcast_message(coordinator, buffer);
    out = escaped.finish();
    // Escape, bell and carriage return become \x1b, \x07 and \x0d while printable characters stay
    // as they are. The carriage return does not end the line: it is quoted inside the one dropped
    // reply.
    EXPECT_NE(out.find("Discovery reply dropped, malformed MAC or IPv4 address: "
                       "`\\x1b]0;pwned\\x07\\x0d\\x1b[2K,Node 10.0.0.9 OK,2,0`\n"),
              std::string::npos)
        << out;
    // Searches the whole output, so a raw escape byte in some other message would fail too.
    EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
}

// Forged replies (interface index 1, so no command ever goes to them) can
// neither hide a registered node from the observations nor fill them: one
// query's replies register at most ORVIK_DISCOVERY_NODES_MAX nodes, and a
// full table forgets the nodes not registered, the one heard of longest ago
// first.
TEST_F(Registry, ForgedRepliesCannotPushRegisteredNodesOut)
{
    // The observations outlive a registry flush, so they are emptied here; otherwise nodes from
    // earlier use would count towards the totals below.
    orvik_observations_reset();
    const std::vector<std::string> real = {"127.0.0.2,aa:bb:cc:00:11:22,2,1", "127.0.0.3,aa:bb:cc:00:11:33,2,1"};
    auto forged = [](int round, int i) {
        char line[64];
        snprintf(line, sizeof line, "10.66.%d.%d,02:66:00:00:%02x:%02x,2,1", round, i, round, i);
        return std::string(line);
    };
    // Must stay below 256, since the index is used as an address octet and as two hexadecimal
    // digits.
    constexpr int per_round = 130;
    // Each round registers 62 forgeries beside the two real nodes, so four rounds bring 4 * 62 + 2
    // = 250 distinct nodes. The checks below need a table of at most that size, so that it ends
    // full, and of at least 126, so that two rounds of forgeries and the real nodes fit.
    constexpr int rounds = 4;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE(round);
        std::string text;
        // The real nodes must come first: once the node limit is reached, further lines are
        // dropped whoever sent them.
        for (const std::string &line : real)
            text += line + "\n";
        for (int i = 0; i < per_round; ++i)
            text += forged(round, i) + "\n";
        static char buffer[ORVIK_BROADCAST_BUFFER_LEN];
        // Strictly less, which leaves room for the terminating zero that strcpy writes.
        ASSERT_LT(text.size(), sizeof buffer);
        std::strcpy(buffer, text.c_str());

        // Each round stands for a new query, so the registry starts empty while the observations
        // carry over. Without the flush the previous round's nodes would take up the 64 places.
        orvik_flush_ath(coordinator);
        log_init(LOG_WARNING);
        StdoutCapture capture;
        orvik_parse_broadcast_message(coordinator, buffer);
        // Reads the nodes from the registry, so it has to follow the parse. Forgeries dropped
        // there never become observations.
        orvik_observe_discovery(coordinator);
        std::string out = capture.finish();

        EXPECT_EQ(coordinator->ath_count, ORVIK_DISCOVERY_NODES_MAX);
        // 130 forged and 2 real lines against 64 places leave 68 dropped.
        const int dropped = per_round + 2 - ORVIK_DISCOVERY_NODES_MAX;
        EXPECT_NE(out.find("Discovery replies of more than 64 nodes, " + std::to_string(dropped) +
                           " reply lines dropped\n"),
                  std::string::npos)
            << out;
        for (const char *ip : {"127.0.0.2", "127.0.0.3"}) {
            const orvik_node_observation *node = orvik_observed_node(ip);
            ASSERT_NE(node, nullptr) << ip;
            EXPECT_TRUE(node->answering) << ip;
            EXPECT_TRUE(node->last_seen.set) << ip;
        }
        // This round's registered forgeries are all observed, the previous
        // round's are kept over older ones.
        for (int i = 0; i < ORVIK_DISCOVERY_NODES_MAX - 2; ++i) {
            // Two of the 64 places go to the real nodes, so the registered forgeries are 0 to 61.
            // The text before the first comma is the address to look up.
            const std::string line = forged(round, i);
            const orvik_node_observation *node = orvik_observed_node(line.substr(0, line.find(',')).c_str());
            ASSERT_NE(node, nullptr) << i;
            EXPECT_TRUE(node->answering);
            // Round 0 has no predecessor.
            if (round > 0) {
                std::string previous = forged(round - 1, i);
                EXPECT_NE(orvik_observed_node(previous.substr(0, previous.find(',')).c_str()), nullptr) << previous;
            }
        }
        EXPECT_LE(orvik_observed()->node_count, ORVIK_OBSERVED_NODES);
    }
    // Equality shows that the table really filled up, so the lookups above were made under
    // eviction and not with places to spare.
    EXPECT_EQ(orvik_observed()->node_count, ORVIK_OBSERVED_NODES);
}

// Eight lines give three entries. An entry is identified by address and interface index, so the
// repeated line adds nothing while interface 1 of the same address gets its own entry. A surplus
// fifth field is ignored; a line without fields, a 16-character address and an empty address are
// skipped.
TEST_F(Registry, DiscoveryLinesBecomeOneAthPerInterface)
{
    slaves["127.0.0.2"]->script({FakeReply::ack("02:00:00:00:00:01\n02:00:00:00:00:02\n")});
    // The text after the comma is cut off and the empty second line adds no client, so this reply
    // stores one MAC.
    slaves["127.0.0.3"]->script({FakeReply::ack("02:00:00:00:00:03,extra\n\n")});
    char buffer[ORVIK_BROADCAST_BUFFER_LEN] = {};
    std::strcpy(buffer, "127.0.0.2,AA:BB:CC:00:11:22,2,0\n"
                        "127.0.0.2,AA:BB:CC:00:11:22,2,0\n"
                        "127.0.0.2,aa:bb:cc:00:11:33,2,1\n"
                        "hello\n"
                        "1234567890123456,aa:bb:cc:00:11:44,2,0\n"
                        ",aa:bb:cc:00:11:45,2,0\n"
                        "127.0.0.3,aa:bb:cc:00:11:55,2,0,trailing\n"
                        "127.0.0.4,aa:bb:cc:00:11:66,2,0");

    orvik_parse_broadcast_message(coordinator, buffer);

    auto list = aths();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(coordinator->ath_count, 3);
    // Newest first.
    EXPECT_STREQ(list[0]->ip, "127.0.0.3");
    EXPECT_STREQ(list[0]->mac, "aa:bb:cc:00:11:55");
    EXPECT_STREQ(list[1]->mac, "aa:bb:cc:00:11:33");
    EXPECT_EQ(list[1]->eth_index, 1);
    EXPECT_STREQ(list[2]->mac, "aa:bb:cc:00:11:22");
    EXPECT_EQ(list[2]->eth_index, 0);
    EXPECT_EQ(list[2]->radioidx, 2);
    for (struct ath *a : list) {
        EXPECT_FALSE(a->is_mesh_node);
        EXPECT_EQ(a->rx_pattern, 0);
        EXPECT_EQ(a->neighbour_count, 0);
        // The lists are circular: an empty one has its head pointing at itself.
        EXPECT_EQ(a->neighbours.next, &a->neighbours);
    }
    // Only interfaces 0 ask for module clients; the unterminated line is not parsed.
    EXPECT_EQ(slaves["127.0.0.2"]->request_texts(),
              std::vector<std::string>{"9,-1,127.0.0.1 00:00:00:00:00:00\n"});
    EXPECT_EQ(slaves["127.0.0.3"]->request_texts().size(), 1u);
    EXPECT_TRUE(slaves["127.0.0.4"]->requests().empty());

    // The order shows the sequence of work: nodes are asked in the order of their reply lines and
    // each list is read from the top, so the last MAC of the last node comes first.
    EXPECT_EQ(clients(), (std::vector<std::string>{"127.0.0.3 02:00:00:00:00:03", "127.0.0.2 02:00:00:00:00:02",
                                                   "127.0.0.2 02:00:00:00:00:01"}));
    EXPECT_EQ(coordinator->module_client_count, 3);
}

// Every node of the replies is in the registry before the first one is
// asked for its clients: while a node that does not answer holds the pass,
// the state file written meanwhile shows the others registered.
std::vector<std::string> registered_while_waiting;
// Installed as the wait hook, so it runs while a node is keeping the coordinator waiting. It
// stores text and not pointers, because the entry of a node that fails is removed afterwards. Each
// call replaces the previous picture.
void note_registry()
{
    registered_while_waiting.clear();
    for (struct ath *a : aths())
        registered_while_waiting.push_back(std::string(a->ip) + " " + std::to_string(a->eth_index));
}

TEST_F(Registry, EveryNodeIsRegisteredBeforeTheFirstIsAsked)
{
    char buffer[ORVIK_BROADCAST_BUFFER_LEN] = {};
    // The node that does not answer stands first. If registering and asking were interleaved, the
    // hook would see that node alone.
    std::snprintf(buffer, sizeof buffer, "%s,02:00:00:00:00:09,2,0\n127.0.0.2,02:00:00:00:00:02,2,0\n"
                                         "127.0.0.2,02:00:00:00:00:03,2,1\n", DEAD_IP);
    orvik_node_wait_hook = note_registry;
    StdoutCapture capture;
    orvik_parse_broadcast_message(coordinator, buffer);
    std::string out = capture.finish();
    // The hook is global and would otherwise keep running in later tests.
    orvik_node_wait_hook = nullptr;
    EXPECT_EQ(registered_while_waiting,
              (std::vector<std::string>{"127.0.0.2 1", "127.0.0.2 0", std::string(DEAD_IP) + " 0"}));
    // The node that gave no clients is taken out; the others stay, asked once.
    EXPECT_EQ(coordinator->ath_count, 2);
    EXPECT_EQ(slaves["127.0.0.2"]->request_texts(), std::vector<std::string>{"9,-1,127.0.0.1 00:00:00:00:00:00\n"});
    EXPECT_NE(out.find("Error during get module client list\n"), std::string::npos) << out;
}

// Interface 0 makes the add ask for a client list, and the connect to DEAD_IP fails. The add then
// undoes its own insertion and returns -1, leaving the older entry and the count of 1 as they
// were.
TEST_F(Registry, ClientListFailureTakesTheAthOutAgain)
{
    add_quiet("127.0.0.2", "02:00:00:00:00:0a");
    StdoutCapture capture;
    EXPECT_EQ(orvik_ath_add(coordinator, command, DEAD_IP, "02:00:00:00:00:0b", 2, 0), -1);
    std::string out = capture.finish();
    EXPECT_NE(out.find("Error during get module client list\n"), std::string::npos) << out;
    auto list = aths();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_STREQ(list[0]->mac, "02:00:00:00:00:0a");
    EXPECT_EQ(coordinator->ath_count, 1);
}

// Clients are read line by line: a last line without a newline is ignored, text from the first
// comma on is cut, a line with nothing before the comma is skipped, and a longer MAC is cut to its
// first 17 characters.
TEST_F(Registry, ClientMacsFromReplyText)
{
    struct ath *owner = add_quiet("127.0.0.2", "02:00:00:00:00:0a");
    struct Case {
        const char *text;
        std::vector<std::string> stored; // newest first
    } cases[] = {
        {"02:00:00:00:00:01\n02:00:00:00:00:02", {"127.0.0.2 02:00:00:00:00:01"}},
        {"02:00:00:00:00:01,1,2\n", {"127.0.0.2 02:00:00:00:00:01"}},
        {"\n,02:00:00:00:00:01\n", {}},
        {"", {}},
        {"02:00:00:00:00:01:02:03:04\n", {"127.0.0.2 02:00:00:00:00:01"}},
    };
    for (const Case &c : cases) {
        // Lists accumulate across calls, so each case starts from an empty one.
        orvik_flush_module_client(coordinator);
        // The function takes a writable buffer, so each case hands it a copy and not the literal.
        std::string text = c.text;
        orvik_save_client_macs(coordinator, text.data(), owner);
        EXPECT_EQ(clients(), c.stored) << c.text;
        EXPECT_EQ(coordinator->module_client_count, static_cast<int>(c.stored.size())) << c.text;
    }
}

// Find reports 1 or 0 for an address and interface index, and -1 without a coordinator. Search
// goes by MAC and fills in the entry when it returns 1; on 0 the caller's pointer stays untouched.
TEST_F(Registry, FindAndSearchRules)
{
    add_quiet("127.0.0.2", "AA:BB:CC:DD:EE:0F");
    EXPECT_EQ(orvik_ath_find(coordinator, "127.0.0.2", 1), 1);
    EXPECT_EQ(orvik_ath_find(coordinator, "127.0.0.2", 0), 0);
    EXPECT_EQ(orvik_ath_find(coordinator, "127.0.0.3", 1), 0);
    EXPECT_EQ(orvik_ath_find(nullptr, "127.0.0.2", 1), -1);

    struct ath *found = nullptr;
    // MACs are stored in lower case and compared exactly, so a caller must pass lower case: the
    // very text that was added is not found.
    EXPECT_EQ(orvik_ath_search(coordinator, &found, "AA:BB:CC:DD:EE:0F"), 0);
    EXPECT_EQ(found, nullptr);
    EXPECT_EQ(orvik_ath_search(coordinator, &found, "aa:bb:cc:dd:ee:0f"), 1);
    ASSERT_NE(found, nullptr);
    EXPECT_STREQ(found->ip, "127.0.0.2");

    StdoutCapture capture;
    EXPECT_EQ(orvik_ath_search(coordinator, nullptr, "aa:bb:cc:dd:ee:0f"), -1);
    EXPECT_EQ(orvik_ath_search(nullptr, &found, "aa:bb:cc:dd:ee:0f"), -1);
    std::string out = capture.finish();
    EXPECT_NE(out.find("NULL pointer exception for math\n"), std::string::npos) << out;
    EXPECT_NE(out.find("NULL pointer exception for coordinator\n"), std::string::npos) << out;
}

TEST_F(Registry, SharingSendsEveryMeshNodeTheOthersThenStartsIt)
{
    add_quiet("127.0.0.2", "02:00:00:00:00:02");
    add_quiet("127.0.0.3", "02:00:00:00:00:03");
    add_quiet(DEAD_IP, "02:00:00:00:00:09", false); // not a mesh node: never contacted, never shared
    add_quiet("127.0.0.4", "02:00:00:00:00:04");

    // A result of 0 also shows that DEAD_IP was passed over, since a failed connect would have
    // given -1.
    EXPECT_EQ(orvik_share_ath_mac(coordinator, command), 0);

    using Texts = std::vector<std::string>;
    EXPECT_EQ(slaves["127.0.0.4"]->request_texts(),
              (Texts{"0,-1,127.0.0.1 02:00:00:00:00:03\n", "0,-1,127.0.0.1 02:00:00:00:00:02\n",
                     "6,-1,127.0.0.1 02:00:00:00:00:04\n"}));
    EXPECT_EQ(slaves["127.0.0.3"]->request_texts(),
              (Texts{"0,-1,127.0.0.1 02:00:00:00:00:04\n", "0,-1,127.0.0.1 02:00:00:00:00:02\n",
                     "6,-1,127.0.0.1 02:00:00:00:00:03\n"}));
    EXPECT_EQ(slaves["127.0.0.2"]->request_texts(),
              (Texts{"0,-1,127.0.0.1 02:00:00:00:00:04\n", "0,-1,127.0.0.1 02:00:00:00:00:03\n",
                     "6,-1,127.0.0.1 02:00:00:00:00:02\n"}));
}

TEST_F(Registry, NodeThatReportedClientsLearnsOnlyThoseMacs)
{
    // Each node's client list names its neighbours (and a station that is no mesh node).
    slaves["127.0.0.2"]->script({FakeReply::ack("02:00:00:00:00:03\n02:00:00:00:00:77\n")});
    slaves["127.0.0.3"]->script({FakeReply::ack("02:00:00:00:00:02\n02:00:00:00:00:04\n")});
    slaves["127.0.0.4"]->script({FakeReply::ack("02:00:00:00:00:03\n")});
    for (const char *ip : {"127.0.0.2", "127.0.0.3", "127.0.0.4"}) {
        char mac[18];
        snprintf(mac, sizeof mac, "02:00:00:00:00:0%c", ip[8]);
        // Interface 0 is needed here: the add itself asks for the client list and so consumes the
        // scripted reply.
        ASSERT_EQ(orvik_ath_add(coordinator, command, ip, mac, 2, 0), 0);
        // Drops the client list request, so that the comparisons below see the sharing frames
        // alone.
        slaves[ip]->clear_requests();
    }
    for (struct ath *a : aths())
        a->is_mesh_node = true;

    EXPECT_EQ(orvik_share_ath_mac(coordinator, command), 0);

    using Texts = std::vector<std::string>;
    EXPECT_EQ(slaves["127.0.0.2"]->request_texts(),
              (Texts{"0,-1,127.0.0.1 02:00:00:00:00:03\n", "6,-1,127.0.0.1 02:00:00:00:00:02\n"}));
    EXPECT_EQ(slaves["127.0.0.3"]->request_texts(),
              (Texts{"0,-1,127.0.0.1 02:00:00:00:00:04\n", "0,-1,127.0.0.1 02:00:00:00:00:02\n",
                     "6,-1,127.0.0.1 02:00:00:00:00:03\n"}));
    EXPECT_EQ(slaves["127.0.0.4"]->request_texts(),
              (Texts{"0,-1,127.0.0.1 02:00:00:00:00:03\n", "6,-1,127.0.0.1 02:00:00:00:00:04\n"}));
}

// A node is left out of its own share by entry and not by MAC. Each of the two is therefore told
// the other's MAC, although it equals its own.
TEST_F(Registry, SameMacOnTwoInterfacesCountsAsTwo)
{
    EXPECT_EQ(orvik_ath_add(coordinator, command, "127.0.0.2", "02:00:00:00:00:05", 2, 1), 0);
    slaves["127.0.0.3"]->script({FakeReply::ack()}); // the client list of interface 0
    EXPECT_EQ(orvik_ath_add(coordinator, command, "127.0.0.3", "02:00:00:00:00:05", 2, 0), 0);
    for (struct ath *a : aths())
        a->is_mesh_node = true;
    slaves["127.0.0.3"]->clear_requests();

    EXPECT_EQ(orvik_share_ath_mac(coordinator, command), 0);
    for (const char *ip : {"127.0.0.2", "127.0.0.3"})
        EXPECT_EQ(slaves[ip]->request_texts(), (std::vector<std::string>{"0,-1,127.0.0.1 02:00:00:00:00:05\n",
                                                                          "6,-1,127.0.0.1 02:00:00:00:00:05\n"}))
            << ip;
}

TEST_F(Registry, SharingStopsWhereMeshOptimizationCannotStart)
{
    add_quiet("127.0.0.2", "02:00:00:00:00:02");
    add_quiet(DEAD_IP, "02:00:00:00:00:09");
    StdoutCapture capture;
    EXPECT_EQ(orvik_share_ath_mac(coordinator, command), -1);
    std::string out = capture.finish();
    EXPECT_NE(out.find("Error during start mesh optimization\n"), std::string::npos) << out;
    EXPECT_TRUE(slaves["127.0.0.2"]->requests().empty());
}

TEST_F(Registry, FlushesReleaseEverything)
{
    orvik_flush_ath(coordinator); // empty lists only reset the counts
    orvik_flush_module_client(coordinator);
    EXPECT_EQ(coordinator->ath_count, 0);

    struct ath *a = add_quiet("127.0.0.2", "02:00:00:00:00:02");
    add_quiet("127.0.0.3", "02:00:00:00:00:03");
    for (const char *mac : {"02:00:00:00:00:03", "02:00:00:00:00:04"}) {
        // The list takes ownership: the flush below releases these, and the test never frees them.
        auto *n = static_cast<struct neighbour *>(calloc(1, sizeof(struct neighbour)));
        std::strcpy(n->mac, mac);
        sa_list_add(&n->list, &a->neighbours);
        // sa_list_add links the node and knows nothing of the count, which has to be kept in step
        // by hand.
        a->neighbour_count++;
    }
    std::string text = "02:00:00:00:00:02\n02:00:00:00:00:03\n";
    orvik_save_client_macs(coordinator, text.data(), a);

    // Must come before orvik_flush_ath, after which the entry is gone.
    orvik_flush_ath_neighbors(a);
    EXPECT_EQ(a->neighbour_count, 0);
    EXPECT_EQ(a->neighbours.next, &a->neighbours);

    orvik_flush_ath(coordinator);
    orvik_flush_module_client(coordinator);
    EXPECT_EQ(coordinator->ath_count, 0);
    // Checks both directions, because a head with one stale link would break the next insertion.
    EXPECT_EQ(coordinator->ath_list.next, &coordinator->ath_list);
    EXPECT_EQ(coordinator->ath_list.prev, &coordinator->ath_list);
    EXPECT_EQ(coordinator->module_client_count, 0);
    EXPECT_EQ(coordinator->module_client_list.next, &coordinator->module_client_list);
}

// The reset value is -1, which differs from the 0 of a fresh entry; the scores go back to 0.
TEST_F(Registry, ResetRxStats)
{
    struct ath *a = add_quiet("127.0.0.2", "02:00:00:00:00:02");
    a->rx_pattern = 2;
    a->rx_score[1] = 3.5f;
    orvik_reset_ath_rx_stats(a);
    EXPECT_EQ(a->rx_pattern, -1);
    for (float score : a->rx_score)
        EXPECT_EQ(score, 0.0f);
}

TEST_F(Registry, ReceivePatternsSurviveARebuild)
{
    add_quiet("127.0.0.2", "02:00:00:00:00:02")->rx_pattern = 2;
    add_quiet("127.0.0.3", "02:00:00:00:00:03")->rx_pattern = -1;
    add_quiet("127.0.0.4", "02:00:00:00:00:04")->rx_pattern = 1;

    int32_t count = 0;
    // The copy is independent of the registry, so it survives the flush. The caller owns it and
    // releases it with free.
    struct ath_rx_memory *kept = orvik_keep_rx_patterns(coordinator, &count);
    ASSERT_EQ(count, 3);
    orvik_flush_ath(coordinator);
    // The rebuilt registry: one node gone, one new, two as before (in
    // another order); fresh entries start at 0.
    struct ath *n4 = add_quiet("127.0.0.4", "02:00:00:00:00:04");
    // This address has no fake node, which is fine because interface 1 is added without an
    // exchange.
    struct ath *n5 = add_quiet("127.0.0.5", "02:00:00:00:00:05");
    struct ath *n2 = add_quiet("127.0.0.2", "02:00:00:00:00:02");
    orvik_restore_rx_patterns(coordinator, kept, count);
    std::free(kept);

    EXPECT_EQ(n2->rx_pattern, 2);
    EXPECT_EQ(n4->rx_pattern, 1);
    // A node without a remembered pattern keeps its starting value.
    EXPECT_EQ(n5->rx_pattern, 0);

    orvik_flush_ath(coordinator);
    // An empty registry gives no array, and the count is overwritten: it still held 3 from the
    // first call.
    EXPECT_EQ(orvik_keep_rx_patterns(coordinator, &count), nullptr);
    EXPECT_EQ(count, 0);
}

} // namespace
