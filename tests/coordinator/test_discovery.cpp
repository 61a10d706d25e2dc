// The coordinator's discovery: state set-up, the "IP?" query with its rate
// limit, and the collection of replies. The test plays every slave with one
// UDP socket on 127.0.0.1:12101; replies are queued on the coordinator's
// socket before the call, so the collection sees them in order.
#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "capture.h"
#include "orvik_coordinator_config.h"
#include "orvik_coordinator_state.h"
#include "orvik_discovery.h"
#include "orvik_protocol.h"
#include "orvik_utils.h"

namespace {

class Discovery : public ::testing::Test {
  protected:
    void SetUp() override
    {
        log_init(LOG_INFO);
        orvik_init_config_options(&options);
        std::strcpy(options.broadcast_address, "127.0.0.1");
        options.broadcast_port = ORVIK_DISCOVERY_PORT;
        ASSERT_EQ(orvik_coordinator_init(coordinator, &options), 0);

        slaves = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ASSERT_GE(slaves, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(ORVIK_DISCOVERY_PORT);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(slaves, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
        // The system picks the coordinator's port at its first send; pick it
        // now so that replies can be queued before the query goes out.
        sockaddr_in any {};
        any.sin_family = AF_INET;
        ASSERT_EQ(bind(coordinator->sock, reinterpret_cast<sockaddr *>(&any), sizeof any), 0);
        socklen_t length = sizeof coordinator_address;
        ASSERT_EQ(getsockname(coordinator->sock, reinterpret_cast<sockaddr *>(&coordinator_address), &length), 0);
        coordinator_address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }
    void TearDown() override
    {
        close(slaves);
        if (coordinator->sock >= 0)
            close(coordinator->sock);
        coordinator->sock = -1;
    }

    // A datagram the slaves send once they see the query (the coordinator
    // discards what waits on its socket before it asks): a reply line naming
    // a loopback address comes from that address (as a slave's would),
    // anything else from 127.0.0.1.
    void reply(const std::string &datagram)
    {
        char ip[ORVIK_IP_LEN] = {};
        char mac[ORVIK_MAC_LEN] = {};
        int radioidx = 0;
        int eth_index = 0;
        in_addr named {};
        if (orvik_parse_discovery_line(datagram.c_str(), ip, mac, &radioidx, &eth_index) &&
            inet_pton(AF_INET, ip, &named) == 1 && (ntohl(named.s_addr) >> 24) == 127 &&
            named.s_addr != htonl(INADDR_LOOPBACK)) {
            reply_from(ip, datagram);
            return;
        }
        pending.push_back({std::string(), datagram});
    }
    // The same, sent from `source` (an address of 127.0.0.0/8).
    void reply_from(const char *source, const std::string &datagram) { pending.push_back({source, datagram}); }
    void end_of_replies() { reply(std::string()); }

    // Sends one datagram to the coordinator's socket now.
    void send_now(const std::string &source, const std::string &datagram)
    {
        if (source.empty()) {
            ASSERT_EQ(sendto(slaves, datagram.data(), datagram.size(), 0,
                             reinterpret_cast<const sockaddr *>(&coordinator_address), sizeof coordinator_address),
                      static_cast<ssize_t>(datagram.size()));
            return;
        }
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        ASSERT_EQ(inet_pton(AF_INET, source.c_str(), &address.sin_addr), 1);
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
        ssize_t sent = sendto(fd, datagram.data(), datagram.size(), 0,
                              reinterpret_cast<const sockaddr *>(&coordinator_address), sizeof coordinator_address);
        close(fd);
        ASSERT_EQ(sent, static_cast<ssize_t>(datagram.size()));
    }

    // Waits up to 3 s for a query on the slaves' socket; true when one came.
    bool await_query()
    {
        pollfd ready {slaves, POLLIN, 0};
        if (poll(&ready, 1, 3000) != 1)
            return false;
        char datagram[256];
        ssize_t n = recv(slaves, datagram, sizeof datagram, 0);
        if (n < 0)
            return false;
        seen.emplace_back(datagram, static_cast<std::size_t>(n));
        return true;
    }

    // One discovery call, the slaves sending the pending datagrams (in order,
    // after every earlier one) once they see its query. `pause_ms` between
    // datagrams; `during(i)` runs before datagram i.
    int discover(char *into, std::size_t length, int pause_ms = 0, const std::function<void(int)> &during = {})
    {
        std::vector<std::pair<std::string, std::string>> datagrams;
        datagrams.swap(pending);
        std::thread slaves_answering([&] {
            if (!await_query())
                return;
            for (std::size_t i = 0; i < datagrams.size(); ++i) {
                if (during)
                    during(static_cast<int>(i));
                send_now(datagrams[i].first, datagrams[i].second);
                if (pause_ms > 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
            }
        });
        int result = orvik_mesh_nodes_discovery(coordinator, &replies_pending, into, length);
        slaves_answering.join();
        return result;
    }
    int discover() { return discover(buffer, sizeof buffer); }

    // The queries that reached the slaves' socket since the last call.
    std::vector<std::string> queries()
    {
        std::vector<std::string> received;
        received.swap(seen);
        for (;;) {
            char datagram[256];
            ssize_t n = recv(slaves, datagram, sizeof datagram, 0);
            if (n < 0)
                break;
            received.emplace_back(datagram, static_cast<std::size_t>(n));
        }
        return received;
    }

    // Moves the uptime clock so that uptime_ms() reads about `ms` (a
    // multiple of 1000, may exceed the int32 range: the counter wraps).
    void set_uptime(int64_t ms)
    {
        orvik_timeval now = orvik_monotonic_now();
        global_log.start_time.tv_sec = now.tv_sec - ms / 1000;
        global_log.start_time.tv_usec = now.tv_usec;
    }

    coordinator_options options {};
    int slaves = -1;
    sockaddr_in coordinator_address {};
    std::vector<std::pair<std::string, std::string>> pending; // (source, datagram)
    std::vector<std::string> seen;
    char buffer[ORVIK_BROADCAST_BUFFER_LEN] = {};
    int32_t replies_pending = 0;
};

const std::string QUERY("IP?\0", 4);

std::string discovery_reply(const char *ip, const char *mac, int eth_index)
{
    unsigned char datagram[ORVIK_DISCOVERY_REPLY_LEN];
    orvik_build_discovery_reply(datagram, ip, mac, ORVIK_RADIO_INDEX, eth_index);
    return std::string(reinterpret_cast<char *>(datagram), sizeof datagram);
}

TEST_F(Discovery, InitialisesTheStateRecord)
{
    EXPECT_GE(coordinator->sock, 0);
    EXPECT_EQ(coordinator->broadcast_addr.sin_family, AF_INET);
    EXPECT_EQ(ntohs(coordinator->broadcast_addr.sin_port), ORVIK_DISCOVERY_PORT);
    EXPECT_EQ(coordinator->broadcast_addr.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    EXPECT_FALSE(coordinator->broadcast_sent);
    EXPECT_EQ(coordinator->last_check_hour, 25);
    EXPECT_EQ(coordinator->period_start_minute, 0);
    EXPECT_EQ(coordinator->ath_list.next, &coordinator->ath_list);
    EXPECT_EQ(coordinator->trained_mesh_pair_list.prev, &coordinator->trained_mesh_pair_list);
    EXPECT_EQ(coordinator->mesh_pair_count + coordinator->ath_count + coordinator->module_client_count, 0);

    close(coordinator->sock);
    std::strcpy(options.broadcast_address, "not-an-ip");
    options.broadcast_port = 4000;
    StdoutCapture capture;
    ASSERT_EQ(orvik_coordinator_init(coordinator, &options), 0);
    std::string out = capture.finish();
    EXPECT_EQ(coordinator->broadcast_addr.sin_addr.s_addr, htonl(INADDR_NONE));
    // All-ones leaves a router by its default route: the text is named.
    EXPECT_NE(out.find("broadcast_address `not-an-ip` is not a dotted IPv4 address, using 255.255.255.255\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(ntohs(coordinator->broadcast_addr.sin_port), 4000);
}

// Only well-formed reply lines are kept: text that is none (a foreign
// datagram, one cut at 64 bytes) takes no room, and a node of role 0 naming
// its interface twice is kept once.
TEST_F(Discovery, RepliesAreCollectedUntilAnEmptyDatagram)
{
    reply(discovery_reply("127.0.0.2", "AA:BB:CC:00:11:22", 0));
    reply(discovery_reply("127.0.0.2", "AA:BB:CC:00:11:22", 0));
    reply("hello");
    reply(std::string(100, 'x')); // cut to 64
    reply(std::string(64, 'y'));  // exactly fills the receive buffer
    reply(discovery_reply("127.0.0.5", "aa:bb:cc:00:11:55", 1));
    reply(std::string("\0late", 5));
    reply(discovery_reply("127.0.0.3", "aa:bb:cc:00:11:33", 0)); // after the end: not collected

    StdoutCapture capture;
    EXPECT_EQ(discover(), 0);
    std::string out = capture.finish();

    EXPECT_EQ(queries(), std::vector<std::string>{QUERY});
    EXPECT_EQ(std::string(buffer), "127.0.0.2,AA:BB:CC:00:11:22,2,0\n127.0.0.5,aa:bb:cc:00:11:55,2,1\n");
    EXPECT_EQ(replies_pending, 1);
    EXPECT_TRUE(coordinator->broadcast_sent);
    EXPECT_EQ(coordinator->sender_addr.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(ntohs(coordinator->sender_addr.sin_port), ORVIK_DISCOVERY_PORT);
    EXPECT_NE(out.find("Sending broadcast message to 127.0.0.1:12101\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Transmitted bytes: 4\n"), std::string::npos) << out;
    EXPECT_NE(out.find(" No bytes received. Size of temporary broadcast buffer: 0\n"), std::string::npos) << out;
    EXPECT_NE(out.find("ORVIK:W:CORE: Discovery: 3 datagrams without a reply line dropped\n"), std::string::npos)
        << out;
}

// One host on the LAN, whatever it sends in answer to a query (or between
// two), cannot keep a well-formed reply of another host out: junk takes no
// room, a sender keeps at most the two lines a node has, and what waited on
// the socket before the query is discarded unread.
TEST_F(Discovery, NoSenderKeepsAnothersRepliesOut)
{
    const std::string real = "127.0.0.2,aa:bb:cc:00:11:22,2,0";
    std::vector<std::string> junk(127, std::string(63, 'x'));
    junk.push_back(std::string(62, 'x')); // 127 x 64 + 63 + 1: the old buffer exactly
    std::vector<std::string> forged;
    for (int i = 0; i < 150; ++i) {
        char line[ORVIK_DISCOVERY_RECEIVE_LEN];
        std::snprintf(line, sizeof line, "127.0.0.9,02:00:00:00:01:%02x,2,%d", i % 256, i);
        forged.emplace_back(line);
    }
    struct Case {
        const char *name;
        std::vector<std::string> before_query; // waiting on the socket when the query goes out
        std::vector<std::string> after_query;  // sent by 127.0.0.9 once it saw the query
        std::string kept_of_host;               // the host's lines in the buffer
        const char *logged;
    } cases[] = {
        {"junk after the query", {}, junk, "", "Discovery: 128 datagrams without a reply line dropped\n"},
        {"junk before the query", junk, {}, "", "Discovery: 128 datagrams received between queries discarded\n"},
        {"forged replies before the query", forged, {}, "",
         "Discovery: 150 datagrams received between queries discarded\n"},
        {"forged interfaces", {}, forged, "127.0.0.9,02:00:00:00:01:00,2,0\n127.0.0.9,02:00:00:00:01:01,2,1\n",
         "Discovery: 148 reply lines beyond 2 interfaces of one sender dropped\n"},
    };
    int queue_bytes = 1 << 20; // room to queue every datagram
    ASSERT_EQ(setsockopt(coordinator->sock, SOL_SOCKET, SO_RCVBUF, &queue_bytes, sizeof queue_bytes), 0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        coordinator->broadcast_sent = false;
        for (const std::string &datagram : c.before_query)
            send_now("127.0.0.9", datagram);
        for (const std::string &datagram : c.after_query)
            reply_from("127.0.0.9", datagram);
        reply(real);
        end_of_replies();
        StdoutCapture capture;
        EXPECT_EQ(discover(), 0);
        std::string out = capture.finish();
        queries();
        EXPECT_EQ(std::string(buffer), c.kept_of_host + real + "\n");
        EXPECT_NE(out.find(c.logged), std::string::npos) << out;
        EXPECT_EQ(out.find("Broadcast buffer full"), std::string::npos) << out;
    }
}

// Senders beyond the registry's bound of nodes add nothing.
TEST_F(Discovery, SendersBeyondTheNodeBoundAreDropped)
{
    for (int i = 0; i < ORVIK_DISCOVERY_NODES_MAX + 3; ++i) {
        const std::string ip = "127.0.1." + std::to_string(i + 1);
        reply(discovery_reply(ip.c_str(), "aa:bb:cc:00:11:22", 0));
        reply(discovery_reply(ip.c_str(), "aa:bb:cc:00:11:23", 1));
    }
    end_of_replies();
    StdoutCapture capture;
    EXPECT_EQ(discover(), 0);
    std::string out = capture.finish();
    EXPECT_EQ(count_occurrences(buffer, "\n"), 2 * ORVIK_DISCOVERY_NODES_MAX);
    EXPECT_EQ(std::string(buffer).find("127.0.1.65,"), std::string::npos);
    EXPECT_NE(out.find("Discovery: 6 reply lines of senders beyond 64 dropped\n"), std::string::npos) << out;
}

// The buffer is cleared and filled within the length it is passed with,
// however small (a 40-byte buffer holds one reply line and its terminator).
TEST_F(Discovery, TheBufferIsUsedWithinTheLengthItIsGiven)
{
    reply(discovery_reply("127.0.0.2", "aa:bb:cc:00:11:22", 0));
    reply(discovery_reply("127.0.0.3", "aa:bb:cc:00:11:33", 0));
    end_of_replies();
    struct {
        char small[40];
        char guard[16];
    } area;
    std::memset(&area, 'G', sizeof area);
    StdoutCapture capture;
    EXPECT_EQ(discover(area.small, sizeof area.small), 0);
    std::string out = capture.finish();
    EXPECT_STREQ(area.small, "127.0.0.2,aa:bb:cc:00:11:22,2,0\n");
    EXPECT_EQ(std::string(area.guard, sizeof area.guard), std::string(sizeof area.guard, 'G'));
    EXPECT_EQ(count_occurrences(out, "Broadcast buffer full, reply dropped"), 1) << out;
}

TEST_F(Discovery, NoSecondQueryWithinAMinute)
{
    end_of_replies();
    ASSERT_EQ(discover(), 0);
    EXPECT_EQ(queries().size(), 1u);

    replies_pending = 0;
    std::memset(buffer, 'Z', sizeof buffer - 1);
    EXPECT_EQ(orvik_mesh_nodes_discovery(coordinator, &replies_pending, buffer, sizeof buffer), 0);
    EXPECT_TRUE(queries().empty());
    EXPECT_EQ(replies_pending, 0);
    for (char byte : buffer)
        ASSERT_EQ(byte, '\0');
}

TEST_F(Discovery, IntervalIsMeasuredAcrossTheCounterWrap)
{
    coordinator->broadcast_sent = true;
    coordinator->last_broadcast_ms = INT32_MAX - 9999; // 10 s before the counter passes 2^31

    struct Case {
        int64_t uptime_ms;
        bool sends;
    } cases[] = {
        {(int64_t{1} << 31) + 46000, false}, // about 56 s later
        {(int64_t{1} << 31) + 64000, true},  // about 74 s later
    };
    for (const Case &c : cases) {
        set_uptime(c.uptime_ms);
        ASSERT_LT(uptime_ms(), 0) << "the counter reads past 2^31";
        replies_pending = 0;
        if (c.sends)
            end_of_replies();
        EXPECT_EQ(c.sends ? discover() : orvik_mesh_nodes_discovery(coordinator, &replies_pending, buffer, sizeof buffer),
                  0);
        EXPECT_EQ(queries().size(), c.sends ? 1u : 0u) << c.uptime_ms;
        EXPECT_EQ(replies_pending, c.sends ? 1 : 0) << c.uptime_ms;
    }
    EXPECT_LT(coordinator->last_broadcast_ms, 0);
}

// A reply line must name the address it came from: one naming another node
// would register a node that never answered. Every line of a datagram counts
// on its own. The first such line is named in a warning, the rest counted.
TEST_F(Discovery, RepliesNamingAnotherAddressThanTheirSenderAreDropped)
{
    reply(discovery_reply("127.0.0.2", "aa:bb:cc:00:11:22", 0));                 // from 127.0.0.2
    reply_from("127.0.0.1", discovery_reply("127.0.0.3", "aa:bb:cc:00:11:33", 1)); // forged
    reply_from("127.0.0.2", "127.0.0.2,aa:bb:cc:00:11:22,2,1\n10.66.0.1,02:66:00:00:00:01,2,1");
    reply("\x1b]0;pwned\x07\r\x1b[2K,Node 10.0.0.9 OK,2,0");
    reply_from("127.0.0.4", "hello");
    reply_from("127.0.0.4", "127.0.0.4,aa:bb:cc:00:11:44,2,1\n");
    end_of_replies();

    StdoutCapture capture;
    EXPECT_EQ(discover(), 0);
    std::string out = capture.finish();

    EXPECT_EQ(std::string(buffer), "127.0.0.2,aa:bb:cc:00:11:22,2,0\n127.0.0.2,aa:bb:cc:00:11:22,2,1\n"
                                   "127.0.0.4,aa:bb:cc:00:11:44,2,1\n");
    EXPECT_NE(out.find("ORVIK:W:CORE: Discovery reply dropped, it names another address than its sender "
                       "127.0.0.1: `127.0.0.3,aa:bb:cc:00:11:33,2,1`\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("Discovery: 2 reply lines naming another address than their sender dropped\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("Discovery: 2 datagrams without a reply line dropped\n"), std::string::npos) << out;
    EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
}

// The 10 s bound of a collection is kept on the monotonic clock: the wall
// clock stepped during a collection (NTP at boot) cuts it short no more.
TEST_F(Discovery, ClockStepDuringACollectionDoesNotEndIt)
{
    for (int64_t step_s : {3600, -60}) {
        SCOPED_TRACE(step_s);
        coordinator->broadcast_sent = false;
        for (int i = 0; i < 6; ++i)
            reply(discovery_reply(("127.0.0." + std::to_string(2 + i)).c_str(), "aa:bb:cc:00:11:22", 0));
        end_of_replies();
        StdoutCapture capture;
        // uptime_ms() jumps by step_s seconds before the fourth reply.
        EXPECT_EQ(discover(buffer, sizeof buffer, 300,
                           [&](int i) {
                               if (i == 3)
                                   global_log.start_time.tv_sec -= step_s;
                           }),
                  0);
        std::string out = capture.finish();
        EXPECT_EQ(count_occurrences(buffer, "\n"), 6) << buffer;
        EXPECT_EQ(out.find("collection of replies stopped"), std::string::npos) << out;
        queries();
    }
}

TEST_F(Discovery, NoSlaveAnswers)
{
    StdoutCapture capture;
    EXPECT_EQ(discover(), 0); // waits out 2 s
    std::string out = capture.finish();
    EXPECT_EQ(queries(), std::vector<std::string>{QUERY});
    EXPECT_EQ(replies_pending, 1);
    EXPECT_EQ(buffer[0], '\0');
    EXPECT_NE(out.find(" No bytes received. Size of temporary broadcast buffer: 0\n"), std::string::npos) << out;
}

} // namespace
