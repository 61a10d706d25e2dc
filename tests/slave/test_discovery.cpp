// Discovery and alive answers by role, the datagrams that get none, the LAN
// address the replies carry, and a responder that survives a failed reply.
#include <netinet/ip.h>
#include <netinet/udp.h>

#include "slave_harness.h"

using namespace slave_test;
using namespace std::chrono_literals;

namespace {

std::string discovery_line(const std::string &ip, const std::string &mac, int eth_index)
{
    return ip + "," + mac + ",2," + std::to_string(eth_index);
}

// Returns the status of system(), which is 0 only if the shell ran and its command succeeded. In a
// chain joined with && one failed step is therefore enough to make it nonzero. Set-up steps assert
// on 0, clean-up steps ignore the result.
int run(const std::string &command)
{
    return system(command.c_str());
}

} // namespace

// One query brings two replies whatever the role. Role 0 sends the same line twice; role 1 sends
// index 0 with a MAC that depends on the uci option, then index 1 with the MAC of ath22.
TEST(SlaveDiscovery, RepliesByRoleAndBackhaulOption)
{
    struct Case {
        const char *name;
        std::string conf;     // /etc/orvik.conf
        std::string lan_conf; // "" = no platform file
        bool uci_set;
        // Expected replies in the order they must arrive; the loop reads one datagram for each.
        std::vector<std::string> lines;
    };
    const std::string ip = "127.0.0.1";
    // The last two cases show that the platform file is laid over /etc/orvik.conf. "role=1" there
    // replaces role 0, while "role=one" leaves role 1 in force. Neither platform text names an
    // interface, so lo must survive from the first file, or the replies would not carry 127.0.0.1.
    const std::vector<Case> cases = {
        {"role 0", "role=0\norvik_lan_ifname=lo\n", "", false,
         {discovery_line(ip, SlaveNode::ATH22_MAC, 0), discovery_line(ip, SlaveNode::ATH22_MAC, 0)}},
        {"role 1, option set", "role=1\norvik_lan_ifname=lo\n", "", true,
         {discovery_line(ip, SlaveNode::ATH2_MAC, 0), discovery_line(ip, SlaveNode::ATH22_MAC, 1)}},
        {"role 1, option unset", "role=1\norvik_lan_ifname=lo\n", "", false,
         {discovery_line(ip, SlaveNode::ATH23_MAC, 0), discovery_line(ip, SlaveNode::ATH22_MAC, 1)}},
        {"platform file overrides the role", "role=0\norvik_lan_ifname=lo\n", "x=1\nrole=1\n", true,
         {discovery_line(ip, SlaveNode::ATH2_MAC, 0), discovery_line(ip, SlaveNode::ATH22_MAC, 1)}},
        {"role that is not a number keeps the earlier one", "role=1\norvik_lan_ifname=lo\n", "role=one\n", false,
         {discovery_line(ip, SlaveNode::ATH23_MAC, 0), discovery_line(ip, SlaveNode::ATH22_MAC, 1)}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A new node for each case, so that neither a settings file nor a journal entry of the
        // case before counts in this one.
        SlaveNode node;
        node.set_conf(c.conf);
        // Empty text means that no file is written at all, so these cases cover a missing platform
        // file and not an empty one.
        if (!c.lan_conf.empty())
            node.set_lan_conf(c.lan_conf);
        if (c.uci_set)
            node.set_node_file("uci/repacd.MAPConfig.BackhaulMld", "ath2\n");
        node.start_serving();
        DiscoveryClient client;
        client.send_query();
        for (const auto &expected : c.lines) {
            std::string datagram = client.receive();
            // Must stop the test on a mismatch: the check of the byte after the text indexes into
            // the datagram and needs it to be long enough.
            ASSERT_EQ(datagram.size(), ORVIK_DISCOVERY_REPLY_LEN) << node.log();
            EXPECT_EQ(text_of(datagram), expected);
            EXPECT_EQ(datagram[expected.size()], '\0');
        }
        auto journal = node.journal();
        // Two lookups for the single query, also with role 0 and with the option unset. Both
        // replies have been received by now, so the journal already holds them.
        EXPECT_EQ(std::count(journal.begin(), journal.end(), "uci get repacd.MAPConfig.BackhaulMld"), 2);
    }
}

// Unlike a discovery query, "ALIVE" brings one reply for role 0 and two for role 1. The uci option
// is set for both roles, so role 0 also shows that the option does not change its MAC.
TEST(SlaveDiscovery, AliveRepliesByRole)
{
    for (int role : {0, 1}) {
        SCOPED_TRACE(role);
        SlaveNode node;
        node.set_conf("role=" + std::to_string(role) + "\norvik_lan_ifname=lo\n");
        node.set_node_file("uci/repacd.MAPConfig.BackhaulMld", "ath2\n");
        node.start_serving();
        DiscoveryClient client;
        client.send_raw("ALIVE");
        std::vector<std::string> expected = {"alive-127.0.0.1," + std::string(SlaveNode::ATH22_MAC) + ",2,0"};
        if (role == 1)
            expected = {"alive-127.0.0.1," + std::string(SlaveNode::ATH2_MAC) + ",2,0",
                        "alive-127.0.0.1," + std::string(SlaveNode::ATH22_MAC) + ",2,1"};
        for (const auto &line : expected) {
            std::string datagram = client.receive();
            ASSERT_EQ(datagram.size(), ORVIK_ALIVE_REPLY_LEN);
            EXPECT_EQ(text_of(datagram), line);
            // The whole rest of the fixed-length reply must be zero bytes: the search starts right
            // after the text and finds nothing else.
            EXPECT_EQ(datagram.find_first_not_of('\0', line.size()), std::string::npos);
        }
        // Nothing more: the next datagram is the answer to a discovery query.
        client.send_query();
        // Datagrams queue on the client's socket in order of arrival, so a surplus alive reply
        // would be read here first and be told by its length.
        EXPECT_EQ(client.receive().size(), ORVIK_DISCOVERY_REPLY_LEN);
    }
}

// Silence is not waited for. The ignored datagrams go out first and a real query follows on the
// same socket, so a reply with any other text would be read ahead of the expected one. The node
// keeps the harness settings, which answer here with the two equal lines of role 0.
TEST(SlaveDiscovery, OtherDatagramsGetNoReplyAndShortQueriesAreRecognised)
{
    SlaveNode node;
    node.start_serving();
    DiscoveryClient client;
    // Near misses of the two requests: "IPX?" has a wrong third byte, "ip?" the wrong case,
    // "ALIVEX" one byte too many. The explicit length 4 keeps the leading zero byte, at which a C
    // string would end and turn this into an empty datagram.
    for (const std::string &ignored :
         {std::string("?"), std::string("??"), std::string("hello"), std::string("IPX?"), std::string("ip?"),
          std::string("ALIVEX"), std::string("\0IP?", 4), std::string(1500, 'A')}) {
        client.send_raw(ignored);
    }
    // The first answer is the one to this bare "IP" (two bytes, no terminator).
    client.send_raw("IP");
    std::string datagram = client.receive();
    EXPECT_EQ(text_of(datagram), discovery_line("127.0.0.1", SlaveNode::ATH22_MAC, 0));
    EXPECT_EQ(text_of(client.receive()), discovery_line("127.0.0.1", SlaveNode::ATH22_MAC, 0));
    // "IP?" followed by more text is a discovery query too.
    client.send_raw("IP?more");
    EXPECT_EQ(client.receive().size(), ORVIK_DISCOVERY_REPLY_LEN);
}

// Something exists at the platform path in both rounds, so a plain existence check would not be
// enough. Opening a FIFO for reading normally waits for a writer, and none ever comes here. The
// uci option is unset, hence the MAC of ath23 in the first reply.
TEST(SlaveDiscovery, PlatformFileThatIsNotARegularFileIsIgnored)
{
    for (const char *kind : {"fifo", "directory"}) {
        SCOPED_TRACE(kind);
        SlaveNode node;
        node.set_conf("role=1\norvik_lan_ifname=lo\n");
        if (std::string(kind) == "fifo")
            ASSERT_EQ(mkfifo(node.lan_conf().c_str(), 0666), 0);
        else
            fs::create_directory(node.lan_conf());
        node.start_serving();
        DiscoveryClient client;
        client.send_query();
        // Answered at once (the FIFO does not block the responder), with the role of /etc/orvik.conf.
        EXPECT_EQ(text_of(client.receive()), discovery_line("127.0.0.1", SlaveNode::ATH23_MAC, 0)) << node.log();
        EXPECT_EQ(text_of(client.receive()), discovery_line("127.0.0.1", SlaveNode::ATH22_MAC, 1));
    }
}

TEST(SlaveDiscovery, ReplyToAnUnusableSourceIsDroppedAndServingGoesOn)
{
    SlaveNode node;
    // A raw socket, because an ordinary UDP socket gets a nonzero source port when it sends. The
    // kernel still adds the IP header, so the packet built below starts at the UDP header. Opening
    // it needs root or the raw network capability.
    node.start_serving();
    // "IP?" from source port 0: the reply cannot be sent.
    int raw = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_UDP);
    ASSERT_GE(raw, 0);
    unsigned char packet[sizeof(udphdr) + ORVIK_DISCOVERY_QUERY_LEN] = {};
    auto *header = reinterpret_cast<udphdr *>(packet);
    header->uh_sport = htons(0);
    header->uh_dport = htons(ORVIK_DISCOVERY_PORT);
    // The UDP length counts the header as well as the query text, in network byte order.
    header->uh_ulen = htons(sizeof packet);
    header->uh_sum = 0; // no checksum (allowed for IPv4)
    memcpy(packet + sizeof(udphdr), ORVIK_DISCOVERY_QUERY, ORVIK_DISCOVERY_QUERY_LEN);
    sockaddr_in slave{};
    slave.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &slave.sin_addr);
    ASSERT_EQ(sendto(raw, packet, sizeof packet, 0, reinterpret_cast<sockaddr *>(&slave), sizeof slave),
              static_cast<ssize_t>(sizeof packet));
    close(raw);
    // The uci lookup of that query shows it was handled.
    EXPECT_TRUE(wait_until([&] { return !node.tool_lines("uci").empty(); }, 10s));

    DiscoveryClient client;
    client.send_query();
    EXPECT_EQ(text_of(client.receive()), discovery_line("127.0.0.1", SlaveNode::ATH22_MAC, 0)) << node.log();
}

TEST(SlaveDiscovery, RepliesFollowTheLanAddress)
{
    // A bridge without ports is enough to carry the address. The name must be free: if br-lan
    // exists already, the first command fails and the test stops.
    ASSERT_EQ(run("ip link add br-lan type bridge && ip link set br-lan up && "
                  "ip addr add 198.18.0.20/24 dev br-lan"),
              0);
    SlaveNode node;
    node.set_conf("role=0\n"); // default interface br-lan
    node.start_serving();
    DiscoveryClient client;
    client.send_query();
    EXPECT_EQ(text_of(client.receive()), discovery_line("198.18.0.20", SlaveNode::ATH22_MAC, 0));
    EXPECT_EQ(text_of(client.receive()), discovery_line("198.18.0.20", SlaveNode::ATH22_MAC, 0));

    ASSERT_EQ(run("ip addr del 198.18.0.20/24 dev br-lan && ip addr add 198.18.0.30/24 dev br-lan"), 0);
    bool followed = wait_until(
        [&] {
            client.send_query();
            std::string first = text_of(client.receive());
            // Takes the second reply of this round off the socket. Left there, it would be read as
            // the first reply of the next round, and the test would compare an answer to an older
            // query.
            client.receive();
            return first == discovery_line("198.18.0.30", SlaveNode::ATH22_MAC, 0);
        },
        15s);
    EXPECT_TRUE(followed) << node.log();
    run("ip link del br-lan");
}

// With a second address on the LAN interface, a querier at that address
// would get replies from it (the kernel's choice for a local destination)
// that name the first: the coordinator drops a reply whose sender is not
// the address it names. Replies leave from the address they name.
TEST(SlaveDiscovery, RepliesLeaveFromTheAddressTheyName)
{
    ASSERT_EQ(run("ip link add br-lan type bridge && ip link set br-lan up && "
                  "ip addr add 198.18.0.20/25 dev br-lan && ip addr add 198.18.0.150/25 dev br-lan"),
              0);
    SlaveNode node;
    node.set_conf("role=1\n"); // default interface br-lan; two replies
    node.start_serving();
    int querier = rig::udp_socket("198.18.0.150", 0, 10000);
    ASSERT_GE(querier, 0);
    // The query goes to the second address on purpose, so a reply that simply left from the
    // address the query came in on would fail the sender check.
    sockaddr_in slave = rig::ipv4_address("198.18.0.150", ORVIK_DISCOVERY_PORT);
    ASSERT_EQ(sendto(querier, ORVIK_DISCOVERY_QUERY, ORVIK_DISCOVERY_QUERY_LEN, 0, reinterpret_cast<sockaddr *>(&slave),
                     sizeof slave),
              static_cast<ssize_t>(ORVIK_DISCOVERY_QUERY_LEN));
    for (int eth_index : {0, 1}) {
        char datagram[64] = {};
        sockaddr_in sender {};
        // recvfrom reads this length as the room available and overwrites it with the size used,
        // so it is set afresh for each reply.
        socklen_t sender_len = sizeof sender;
        ASSERT_EQ(recvfrom(querier, datagram, sizeof datagram, 0, reinterpret_cast<sockaddr *>(&sender), &sender_len),
                  static_cast<ssize_t>(ORVIK_DISCOVERY_REPLY_LEN))
            << node.log();
        char sender_text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &sender.sin_addr, sender_text, sizeof sender_text);
        EXPECT_EQ(text_of(std::string(datagram, ORVIK_DISCOVERY_REPLY_LEN)).substr(0, 12), "198.18.0.20,");
        EXPECT_STREQ(sender_text, "198.18.0.20") << eth_index;
    }
    close(querier);
    run("ip link del br-lan");
}

TEST(SlaveDiscovery, MacIsTheFirstRunOfSeventeenMacCharactersInTheLookup)
{
    struct Case {
        const char *iw_addr; // what iw prints after "addr"
        std::string mac;     // the MAC the reply carries
    };
    const Case cases[] = {
        {"02:0a:00:00:01:22", "02:0a:00:00:01:22"},
        {"02:0a:00:00:01:22:33", "02:0a:00:00:01:22"}, // a longer run: its first 17 characters
        {"(02:0a:00:00:01:2f)", "02:0a:00:00:01:2f"},
        {"02:0a:00:01:22", ""}, // no run of 17: no MAC
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.iw_addr);
        SlaveNode node;
        node.set_conf("role=0\norvik_lan_ifname=lo\n");
        node.set_node_file("iw/ath22", std::string(c.iw_addr) + "\n");
        node.start_serving();
        DiscoveryClient client;
        client.send_query();
        std::string datagram = client.receive();
        ASSERT_EQ(datagram.size(), ORVIK_DISCOVERY_REPLY_LEN) << node.log();
        EXPECT_EQ(text_of(datagram), discovery_line("127.0.0.1", c.mac, 0));
    }
}

// Linux interface names hold 15 characters; the slave holds them whole (it
// once cut them at 9 and answered without an address).
TEST(SlaveDiscovery, LanInterfaceNamesOfUpToFifteenCharacters)
{
    struct Case {
        const char *ifname;
        const char *address;
    };
    // The names are 10 and 15 characters long, both above the old limit of 9. Each has its own
    // address, so an answer for the wrong interface would show.
    for (const Case &c : {Case{"br-lan.100", "198.18.0.21"}, Case{"br-lan.backhaul", "198.18.0.22"}}) {
        SCOPED_TRACE(c.ifname);
        ASSERT_EQ(run(std::string("ip link add ") + c.ifname + " type bridge && ip link set " + c.ifname +
                      " up && ip addr add " + c.address + "/24 dev " + c.ifname),
                  0);
        {
            // The node and the client live in an inner block, so both are destroyed before the
            // interface they use is deleted.
            SlaveNode node;
            node.set_conf(std::string("role=0\norvik_lan_ifname=") + c.ifname + "\n");
            node.start_serving();
            DiscoveryClient client;
            client.send_query();
            EXPECT_EQ(text_of(client.receive()), discovery_line(c.address, SlaveNode::ATH22_MAC, 0)) << node.log();
        }
        run(std::string("ip link del ") + c.ifname);
    }
}
