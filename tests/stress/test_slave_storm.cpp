// A storm at the slave's two ports: many concurrent clients send the command
// port random bytes, truncated frames, over-long frames, well-formed frames
// with out-of-range fields and connections that never send, and flood the
// discovery port with datagrams well-formed and not. Meanwhile a
// well-behaved client sends a valid request and a discovery query every
// second. The slave must go on answering both, run radio commands for the
// valid requests only, and end the storm with the descriptors, threads and
// memory it started with.
//
// The delays the valid client sees follow from the serial design: the
// command server handles one connection at a time, gives a silent one 1 s,
// and has a listen backlog of 3. While the queue is full the kernel drops a
// new connection's SYN and the client retries after 1, 2, 4, 8 s, so a valid
// request can wait about 15 s, and much longer when other clients win the
// freed slots first (over a minute measured with eleven attackers). The responder, also serial, runs two tool
// lookups for every query it takes, so queries from others queue ahead of a
// valid one and the kernel drops datagrams once its buffer is full; the
// client asks again each second. The bounds below (120 s for a request,
// 60 s for a query) are for "still answering", not for speed.
#include "process.h"
#include "slave_harness.h"
#include "storm.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

using namespace slave_test;
using storm::pick;

namespace {

// The valid request: pattern 1 toward PEER, no fallback.
const std::string GOOD_REQUEST = request_text(ORVIK_SET_PATTERN, 1, "0.0.0.0", PEER);
// Radio commands the valid request runs, one of each per request.
const std::vector<std::string> GOOD_RADIO_LINES = {cfg("0 0 13 1"), cfg("0 0 14 1"), cfg(std::string(PEER_HIGH_LOW) + " 15 1")};
const std::string QUERY(reinterpret_cast<const char *>(ORVIK_DISCOVERY_QUERY), ORVIK_DISCOVERY_QUERY_LEN);

// One attacker connection: sends `bytes` and reads until the slave closes
// (or 3 s pass).
void send_and_drain(const std::string &bytes)
{
    // A short pause between an attacker's connections: eleven clients still
    // keep the listen queue full, without a kernel busy with SYN retries only.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    int fd = rig::connect_command_port("127.0.0.1", 3);
    if (fd < 0)
        return;
    send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    char sink[2048];
    while (recv(fd, sink, sizeof sink, 0) > 0) {
    }
    close(fd);
}

std::string frame_of(std::string text)
{
    text.resize(ORVIK_COMMAND_FRAME_LEN, '\0');
    return text;
}

// Frames that parse to four fields but are outside what the slave accepts,
// or that a slave must not take for a request at all.
const std::vector<std::string> OUT_OF_RANGE = {
    "99,1,0.0.0.0 a0:b1:c2:d3:e4:f5\n",          // unknown code
    "-1,1,0.0.0.0 a0:b1:c2:d3:e4:f5\n",          // negative code
    "12,1,0.0.0.0 a0:b1:c2:d3:e4:f5\n",          // one past the last code
    "3,1,0.0.0.0 a0:b1:c2:d3:e4:f5\n",           // a code without an operation
    "2147483648,1,0.0.0.0 a0:b1:c2:d3:e4:f5\n",  // code beyond 32 bits
    "2,4294967297,0.0.0.0 a0:b1:c2:d3:e4:f5\n",  // pattern beyond 32 bits
    "2,-99999999999,0.0.0.0 a0:b1:c2:d3:e4:f5\n",
    "11,99999999999,0.0.0.0 a0:b1:c2:d3:e4:f5\n",
    "10,2147483648,0.0.0.0 a0:b1:c2:d3:e4:f5\n",
    "2,214748364,0.0.0.0 a0:b1:c2:d3:e4:f5\n",   // 32-bit numbers that are no pattern
    "2,-7,0.0.0.0 a0:b1:c2:d3:e4:f5\n",
    "2,1,1.1.0.214748364 a0:b1:c2:d3:e4:f5\n",   // a fallback to no pattern
    "2,1,1.1.0.-1 a0:b1:c2:d3:e4:f5\n",
    "10,4,0.0.0.0 a0:b1:c2:d3:e4:f5\n",
    "11,-7,0.0.0.0 00:00:00:00:00:00\n",
    "2,1,\n",                                     // fields missing
    "2,,0.0.0.0 a0:b1:c2:d3:e4:f5\n",
    ",1,0.0.0.0 a0:b1:c2:d3:e4:f5\n",
    "2 1 0.0.0.0 a0:b1:c2:d3:e4:f5\n",
    "2;1;0.0.0.0 a0:b1:c2:d3:e4:f5\n",
};

struct GoodClientRecord {
    std::mutex lock;
    int commands_answered = 0;
    int commands_failed = 0;
    double worst_command_s = 0;
    int queries_answered = 0;
    int queries_failed = 0;
    double worst_query_s = 0;
};

double seconds_since(clock_type::time_point start)
{
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

// Sends the valid request until it is answered with "ack" (attempts start
// for 120 s); the delay is from the first attempt to the answer.
void good_command(GoodClientRecord &record)
{
    auto start = clock_type::now();
    bool answered = false;
    while (!answered && seconds_since(start) < 120) {
        int fd = rig::connect_command_port("127.0.0.1", 20);
        if (fd < 0)
            continue;
        std::string frame = frame_of(GOOD_REQUEST);
        if (send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(frame.size()))
            answered = read_reply(fd).bytes == ORVIK_ACK;
        close(fd);
    }
    std::lock_guard<std::mutex> guard(record.lock);
    if (answered) {
        ++record.commands_answered;
        record.worst_command_s = std::max(record.worst_command_s, seconds_since(start));
    } else {
        ++record.commands_failed;
    }
}

// Sends a discovery query, again each second without both replies (60 s at
// most).
void good_query(GoodClientRecord &record)
{
    int fd = rig::udp_socket(nullptr, 0, 200);
    sockaddr_in slave = rig::ipv4_address("127.0.0.1", ORVIK_DISCOVERY_PORT);
    auto start = clock_type::now();
    int replies = 0;
    auto last_send = start - std::chrono::seconds(2);
    while (replies < 2 && seconds_since(start) < 60) {
        if (seconds_since(last_send) >= 1.0) {
            sendto(fd, QUERY.data(), QUERY.size(), 0, reinterpret_cast<sockaddr *>(&slave), sizeof slave);
            last_send = clock_type::now();
            replies = 0;
        }
        char buffer[2048];
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n > 0 && text_of(std::string(buffer, static_cast<size_t>(n))).find(SlaveNode::ATH22_MAC) != std::string::npos)
            ++replies;
    }
    close(fd);
    std::lock_guard<std::mutex> guard(record.lock);
    if (replies >= 2) {
        ++record.queries_answered;
        record.worst_query_s = std::max(record.worst_query_s, seconds_since(start));
    } else {
        ++record.queries_failed;
    }
}

void send_datagram(int fd, const std::string &bytes)
{
    sockaddr_in slave = rig::ipv4_address("127.0.0.1", ORVIK_DISCOVERY_PORT);
    sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr *>(&slave), sizeof slave);
}

class SlaveStorm : public ServingSlave {};

TEST_F(SlaveStorm, KeepsAnsweringValidRequestsAndRunsNoCommandForJunk)
{
    // Settle: one valid request and one query, so that everything the slave
    // creates on first use exists before the baseline is taken.
    GoodClientRecord warm_up;
    good_command(warm_up);
    good_query(warm_up);
    ASSERT_EQ(warm_up.commands_answered, 1) << node.log();
    ASSERT_EQ(warm_up.queries_answered, 1) << node.log();
    std::set<std::string> allowed;  // journal lines a valid request or query produces
    for (const auto &line : node.journal())
        allowed.insert(line);
    for (const auto &line : GOOD_RADIO_LINES)
        ASSERT_EQ(allowed.count(line), 1u) << "the valid request did not reach the radio: " << line;
    node.clear_journal();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const rig::process_figures before = rig::figures_of(node.pid());
    ASSERT_GT(before.fds, 0);

    const int seconds = storm::storm_seconds();
    storm::Storm attackers;
    std::atomic<long> junk_connections{0};
    std::atomic<long> junk_datagrams{0};
    // Random bytes, 1 to 4096 of them.
    attackers.add(3, [&](std::mt19937 &random) {
        send_and_drain(storm::random_bytes(random, pick(random, 1, 4096)));
        ++junk_connections;
    });
    // Truncated frames: a request cut before its MAC field is complete,
    // sent alone or padded with zeros to the frame length.
    attackers.add(2, [&](std::mt19937 &random) {
        std::string text = GOOD_REQUEST.substr(0, pick(random, 1, GOOD_REQUEST.find(PEER)));
        send_and_drain(random() % 2 ? text : frame_of(text));
        ++junk_connections;
    });
    // Over-long frames: 1.5 to 16 KiB of one unparsable text, or a number
    // field thousands of digits long.
    attackers.add(2, [&](std::mt19937 &random) {
        std::size_t length = pick(random, 1536, 16384);
        std::string text = random() % 2 ? std::string(length, 'A') : "2," + std::string(length, '9') + ",0.0.0.0 " + PEER;
        send_and_drain(text);
        ++junk_connections;
    });
    // Well-formed frames with fields out of range.
    attackers.add(2, [&](std::mt19937 &random) {
        send_and_drain(frame_of(OUT_OF_RANGE[pick(random, 0, OUT_OF_RANGE.size() - 1)]));
        ++junk_connections;
    });
    // Connections that open and never send, held until the slave gives up on them.
    attackers.add(2, [&](std::mt19937 &) {
        int fd = rig::connect_command_port("127.0.0.1", 5);
        if (fd < 0)
            return;
        char sink[64];
        while (recv(fd, sink, sizeof sink, 0) > 0) {
        }
        close(fd);
        ++junk_connections;
    });
    // Connections reset as soon as they are open (SO_LINGER 0): each one an
    // error on the slave's read, which must close that connection alone.
    attackers.add(1, [&](std::mt19937 &) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        int fd = rig::connect_command_port("127.0.0.1", 3);
        if (fd < 0)
            return;
        linger reset {1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        close(fd);
        ++junk_connections;
    });
    // The discovery port: random datagrams (empty to 2 KiB), about 2000 a
    // second (flat out, the kernel drops most of them and the test shows
    // nothing but the size of the socket buffer) ...
    attackers.add(1, [&](std::mt19937 &random) {
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        for (int i = 0; i < 200 && !attackers.stopping(); ++i) {
            send_datagram(fd, storm::random_bytes(random, pick(random, 0, 2048)));
            ++junk_datagrams;
        }
        close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    });
    // ... and well-formed queries, near misses and alive queries, about 20 a
    // second (each query the responder takes for one runs two tool lookups).
    attackers.add(1, [&](std::mt19937 &random) {
        static const std::vector<std::string> texts = {QUERY, "IP", "IP??", "ip?", "IP?garbage", std::string("IP?\0x", 5),
                                                       "ALIVE?", "ALIVE", std::string(1, '\0'), std::string(64, 'I')};
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        for (int i = 0; i < 20 && !attackers.stopping(); ++i) {
            send_datagram(fd, texts[pick(random, 0, texts.size() - 1)]);
            ++junk_datagrams;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        close(fd);
    });

    GoodClientRecord record;
    std::thread queries([&] {
        auto end = clock_type::now() + std::chrono::seconds(seconds);
        while (clock_type::now() < end) {
            auto next = clock_type::now() + std::chrono::seconds(1);
            good_query(record);
            std::this_thread::sleep_until(next);
        }
    });
    auto end = clock_type::now() + std::chrono::seconds(seconds);
    while (clock_type::now() < end) {
        auto next = clock_type::now() + std::chrono::seconds(1);
        good_command(record);
        std::this_thread::sleep_until(next);
    }
    queries.join();
    attackers.stop();

    printf("storm of %d s: %ld junk connections, %ld junk datagrams; valid requests %d answered (worst %.2f s), "
           "queries %d answered (worst %.2f s)\n",
           seconds, junk_connections.load(), junk_datagrams.load(), record.commands_answered, record.worst_command_s,
           record.queries_answered, record.worst_query_s);
    ASSERT_TRUE(node.alive()) << node.log().substr(0, 4000);
    EXPECT_EQ(record.commands_failed, 0) << "valid requests unanswered for 120 s";
    EXPECT_EQ(record.queries_failed, 0) << "queries unanswered for 60 s";
    EXPECT_GT(record.commands_answered, 0);
    EXPECT_GE(junk_connections.load(), seconds) << "the storm did not reach the slave";

    // Only what valid requests and queries run: one of each radio command per
    // answered request. (The channel query runs before every parse by design.)
    std::map<std::string, int> radio_lines;
    std::vector<std::string> unexpected;
    for (const auto &line : node.journal()) {
        if (allowed.count(line) == 0)
            unexpected.push_back(line);
        if (line.rfind("cfg80211tool", 0) == 0)
            ++radio_lines[line];
    }
    EXPECT_EQ(unexpected, std::vector<std::string>{});
    // The channel query runs once for every request read: the junk reached the parser.
    const std::vector<std::string> journal = node.journal();
    const auto channel_queries = std::count(journal.begin(), journal.end(), "iw dev ath2 info");
    printf("requests read by the command server: %ld\n", static_cast<long>(channel_queries));
    EXPECT_GT(channel_queries, 2 * record.commands_answered);
    std::map<std::string, int> expected_radio_lines;
    for (const auto &line : GOOD_RADIO_LINES)
        expected_radio_lines[line] = record.commands_answered;
    EXPECT_EQ(radio_lines, expected_radio_lines);
    EXPECT_TRUE(node.tool_lines("athdiag").empty());

    // Back where it started once the last silent connection is given up.
    rig::process_figures after;
    wait_until(
        [&] {
            after = rig::figures_of(node.pid());
            return after.fds == before.fds && after.threads == before.threads;
        },
        std::chrono::seconds(10));
    printf("slave before the storm: %s; after: %s\n", rig::describe(before).c_str(), rig::describe(after).c_str());
    EXPECT_EQ(after.fds, before.fds);
    EXPECT_EQ(after.threads, before.threads);
    EXPECT_LE(after.rss_kb, before.rss_kb + 512) << "resident memory grew";
    // Still serving once the storm is over.
    GoodClientRecord later;
    good_command(later);
    good_query(later);
    EXPECT_EQ(later.commands_answered, 1);
    EXPECT_EQ(later.queries_answered, 1);
}

// A request whose MAC field is not a MAC is malformed: code 2 must not
// change the receive and default transmit patterns when the station command
// is refused, nor arm a fallback. It is answered "ack" as before, like the
// other commands that refuse a MAC.
TEST_F(SlaveStorm, MalformedMacRunsNoRadioCommand)
{
    for (const char *mac : {"zz:zz:zz:zz:zz:zz", "a0:b1:c2:d3:e4", "a0:b1:c2:d3:e4:f5:0"}) {
        Reply reply = command(ORVIK_SET_PATTERN, 1, "1.1.0.2", mac);
        EXPECT_TRUE(reply.closed) << mac;
        EXPECT_EQ(reply.bytes, "ack") << mac;
        // Past the 1 s fallback the request asked for: nothing armed either.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        EXPECT_EQ(node.tool_lines("cfg80211tool"), std::vector<std::string>{}) << mac;
        node.clear_journal();
    }
}

} // namespace
