// Forged discovery replies at the coordinator: an attacker on the LAN sees
// the coordinator's query (it goes to everyone) and answers from port 12101
// with a flood of junk, lines with fields missing or too long, replies that
// name a node address with a malformed MAC or a non-dotted address, and
// well-formed replies naming another address than the attacker's.
// A stand-in node at that address records every command that reaches it.
#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "files.h"
#include "fake_slave.h"
#include "orvik_protocol.h"
#include "process.h"
#include "sockets.h"
#include "storm.h"

namespace {

using clock_type = std::chrono::steady_clock;

constexpr const char *HONEYPOT_IP = "127.0.0.9";

// Junk that no parser may take for a reply naming a node.
std::string junk_reply(std::mt19937 &random)
{
    static const std::vector<std::string> lines = {
        "127.0.0.9",
        "127.0.0.9,02:00:00:00:00:09",
        "127.0.0.9,02:00:00:00:00:09,x,y",
        "127.0.0.9,02:00:00:00:00:09,2",
        std::string(200, 'A'),
        "127.0.0.9,02:00:00:00:00:09,99999999999,0",
        "IP?",
        ",,,",
        // Well-formed, but not from the address it names: never registered,
        // so no client-list command goes to the stand-in.
        "127.0.0.9,02:00:00:00:00:09,2,0",
        "\x1b]0;pwned\x07\r\x1b[2K,Node 10.0.0.9 OK,2,0",
    };
    if (random() % 3 == 0) {
        // Random bytes without a comma, so they cannot split into fields.
        std::string bytes = storm::random_bytes(random, storm::pick(random, 1, 300));
        for (char &c : bytes)
            if (c == ',' || c == '\0')
                c = 'x';
        return bytes;
    }
    return lines[storm::pick(random, 0, lines.size() - 1)];
}

// Answers the coordinator's queries on 12101: learns its address from a
// query, then sends `reply` datagrams to it for as long as `flood` says.
class ForgedResponder {
  public:
    ForgedResponder()
    {
        fd_ = rig::udp_socket("0.0.0.0", ORVIK_DISCOVERY_PORT, 200);
        ready_ = fd_ >= 0;
    }
    ~ForgedResponder()
    {
        stop();
        close(fd_);
    }
    bool ready() const { return ready_; }
    int queries() const { return queries_.load(); }
    long sent() const { return sent_.load(); }

    // For every query: `replies` (a burst), then a flood of junk replies for
    // `flood_seconds` (0: none).
    void start(std::vector<std::string> replies, int flood_seconds)
    {
        thread_ = std::thread([this, replies, flood_seconds] {
            std::mt19937 random(7);
            // Queries sent before the start are not answered.
            char stale[256];
            while (recv(fd_, stale, sizeof stale, MSG_DONTWAIT) > 0) {
            }
            while (!stop_.load()) {
                char query[256];
                sockaddr_in coordinator{};
                socklen_t length = sizeof coordinator;
                ssize_t n = recvfrom(fd_, query, sizeof query, 0, reinterpret_cast<sockaddr *>(&coordinator), &length);
                if (n <= 0 || orvik_classify_query(query, static_cast<size_t>(n)) != ORVIK_QUERY_DISCOVERY)
                    continue;
                ++queries_;
                auto send_one = [&](const std::string &text) {
                    sendto(fd_, text.data(), text.size(), 0, reinterpret_cast<sockaddr *>(&coordinator), length);
                    ++sent_;
                };
                for (const auto &reply : replies)
                    send_one(reply);
                auto end = clock_type::now() + std::chrono::seconds(flood_seconds);
                while (!stop_.load() && clock_type::now() < end) {
                    send_one(junk_reply(random));
                    std::this_thread::sleep_for(std::chrono::microseconds(500));
                }
            }
        });
    }
    void stop()
    {
        stop_.store(true);
        if (thread_.joinable())
            thread_.join();
    }

  private:
    int fd_ = -1;
    bool ready_ = false;
    std::atomic<bool> stop_{false};
    std::atomic<int> queries_{0};
    std::atomic<long> sent_{0};
    std::thread thread_;
};

class CoordinatorStorm : public ::testing::Test {
  protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/orvik-coordinator-storm-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        FILE *conf = fopen((dir_ + "/orvik.conf").c_str(), "w");
        ASSERT_NE(conf, nullptr);
        fputs("root=true\nbroadcast_address=127.255.255.255\nrole=0\n", conf);
        fclose(conf);
    }
    void TearDown() override
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        for (const char *name : {"orvik.conf", "status", "state.json", "output"})
            unlink((dir_ + "/" + name).c_str());
        rmdir(dir_.c_str());
    }

    void start(const std::vector<std::string> &args)
    {
        rig::launch_spec spec;
        spec.argv = {rig::built_program("coordinator/orvik_coordinator")};
        spec.argv.insert(spec.argv.end(), args.begin(), args.end());
        // Both files in the test's directory: the state file's default is the
        // machine's own /tmp/orvik-state.json.
        spec.environment = {"ORVIK_CONF=" + dir_ + "/orvik.conf", "ORVIK_STATUS_FILE=" + status_path(),
                            "ORVIK_STATE_FILE=" + dir_ + "/state.json"};
        for (const std::string &text : rig::environment_without({"ORVIK_"}))
            spec.environment.push_back(text);
        int out = open(output_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(out, 0);
        spec.stdout_fd = out;
        spec.stderr_fd = out;
        pid_ = rig::launch(spec);
        close(out);
        ASSERT_GE(pid_, 0);
    }

    bool alive() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }

    // Waits for the exit; the wait status, or -1 at the deadline.
    int wait_exit(std::chrono::seconds limit)
    {
        int status = rig::wait_exit(pid_, limit);
        if (status != -1)
            pid_ = -1;
        return status;
    }

    // Modification time of the status file (the loop rewrites it every pass).
    std::chrono::nanoseconds status_written() const
    {
        struct stat info {};
        if (stat(status_path().c_str(), &info) != 0)
            return std::chrono::nanoseconds(0);
        return std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec);
    }

    std::string status_path() const { return dir_ + "/status"; }
    std::string output_path() const { return dir_ + "/output"; }
    std::string output() const { return rig::read_file(output_path()); }
    pid_t pid() const { return pid_; }

  private:
    std::string dir_;
    pid_t pid_ = -1;
};

bool wait_for(const std::function<bool()> &done, std::chrono::seconds limit)
{
    return rig::wait_until(done, limit, std::chrono::milliseconds(100));
}

TEST_F(CoordinatorStorm, JunkFloodLeavesNoTraceAndTheLoopGoesOn)
{
    FakeSlave honeypot(HONEYPOT_IP);
    ASSERT_TRUE(honeypot.listening());
    ForgedResponder attacker;
    ASSERT_TRUE(attacker.ready());
    start({});
    // The first pass (query, 2 s of silence, status file) gives the baseline.
    ASSERT_TRUE(wait_for([&] { return status_written().count() != 0; }, std::chrono::seconds(20))) << output();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const rig::process_figures before = rig::figures_of(pid());

    // The next query (60 s after the first) is answered with the flood.
    const int seconds = storm::storm_seconds();
    attacker.start({}, seconds);
    ASSERT_TRUE(wait_for([&] { return attacker.queries() > 0; }, std::chrono::seconds(90))) << output();
    auto flood_start = clock_type::now();
    ASSERT_TRUE(wait_for([&] { return clock_type::now() - flood_start > std::chrono::seconds(seconds); },
                         std::chrono::seconds(seconds + 5)));
    auto flood_end_file = status_written();
    // Once the junk stops, the collection ends after 2 s of silence and the
    // loop goes on writing its status file.
    EXPECT_TRUE(wait_for([&] { return status_written() > flood_end_file; }, std::chrono::seconds(20)))
        << "the loop did not resume after the flood\n" << output().substr(0, 3000);
    attacker.stop();
    printf("flood of %d s: %ld forged datagrams\n", seconds, attacker.sent());
    ASSERT_TRUE(alive()) << output().substr(0, 3000);
    EXPECT_EQ(honeypot.request_texts(), std::vector<std::string>{}) << "a command went to a forged node";

    rig::process_figures after;
    wait_for(
        [&] {
            after = rig::figures_of(pid());
            return after.fds == before.fds && after.threads == before.threads;
        },
        std::chrono::seconds(10));
    printf("coordinator before the flood: %s; after: %s\n", rig::describe(before).c_str(),
           rig::describe(after).c_str());
    EXPECT_EQ(after.fds, before.fds);
    EXPECT_EQ(after.threads, before.threads);
    EXPECT_LE(after.rss_kb, before.rss_kb + 512) << "resident memory grew";
}

// Replies whose MAC is not six hexadecimal pairs, or whose address is not a
// dotted IPv4 address, must be dropped: nothing may be sent on their word.
TEST_F(CoordinatorStorm, RepliesWithMalformedFieldsAreDropped)
{
    FakeSlave honeypot(HONEYPOT_IP);
    ASSERT_TRUE(honeypot.listening());
    ForgedResponder attacker;
    ASSERT_TRUE(attacker.ready());
    attacker.start({"127.0.0.9,a\"b,2,0", "127.0.0.9,02:00:00:00:00:0,2,0", "127.0.0.9,zz:zz:zz:zz:zz:zz,2,0",
                    "127.0.0.9,02:00:00:00:00:09:00,2,1", "127.9,02:00:00:00:00:09,2,0",
                    "127.0.0.9x,02:00:00:00:00:09,2,0"},
                   0);
    start({"-0"});
    int status = wait_exit(std::chrono::seconds(120));
    ASSERT_NE(status, -1) << output().substr(0, 3000);
    EXPECT_GT(attacker.queries(), 0);
    EXPECT_EQ(honeypot.request_texts(), std::vector<std::string>{});
}

// The collection of replies ends after 2 s without one, so without a bound
// of its own a sender that never pauses would keep the single-threaded
// coordinator in discovery for as long as it likes: no status file, no
// training, no pushes.
TEST_F(CoordinatorStorm, ContinuousFloodDoesNotHoldTheLoop)
{
    ForgedResponder attacker;
    ASSERT_TRUE(attacker.ready());
    attacker.start({}, 3600);
    start({});
    ASSERT_TRUE(wait_for([&] { return attacker.queries() > 0; }, std::chrono::seconds(20)));
    auto first = status_written();
    EXPECT_TRUE(wait_for([&] { return status_written() > first; }, std::chrono::seconds(20)))
        << "no pass finished during the flood";
    EXPECT_NE(output().find("Replies still arriving after 10000 ms, collection of replies stopped"), std::string::npos)
        << output().substr(0, 3000);
}

// One host answers the query with everything at once: a burst of junk that
// exactly filled the old collection buffer, then 150 reply lines naming its
// own address with interface indexes 0..149, then junk for a few seconds;
// a real node answers in between. The real node is registered (its client
// list is asked for) and the host counts as a node of two interfaces at
// most (its mesh list is asked for no more than twice).
TEST_F(CoordinatorStorm, OneHostCannotHideANodeNorRegisterHundredsOfInterfaces)
{
    FakeSlave real("127.0.0.2");
    FakeSlave host(HONEYPOT_IP);
    ASSERT_TRUE(real.listening());
    ASSERT_TRUE(host.listening());
    int queries = rig::udp_socket("0.0.0.0", ORVIK_DISCOVERY_PORT, 20000);
    int from_host = rig::udp_socket(HONEYPOT_IP, 0, 0);
    int from_real = rig::udp_socket("127.0.0.2", 0, 0);
    ASSERT_GE(queries, 0);
    ASSERT_GE(from_host, 0);
    ASSERT_GE(from_real, 0);
    std::thread answering([&] {
        char query[64];
        sockaddr_in coordinator {};
        socklen_t length = sizeof coordinator;
        if (recvfrom(queries, query, sizeof query, 0, reinterpret_cast<sockaddr *>(&coordinator), &length) <= 0)
            return;
        // Paced (2 ms apart): faster, a loaded machine's kernel drops what
        // the coordinator's socket has no room for, before it reads anything.
        auto send_from = [&](int fd, const std::string &text) {
            sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr *>(&coordinator), length);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        };
        for (int i = 0; i < 128; ++i)
            send_from(from_host, std::string(i < 127 ? 63 : 62, 'x'));
        for (int i = 0; i < 150; ++i) {
            char line[64];
            snprintf(line, sizeof line, "%s,02:00:00:00:01:%02x,2,%d", HONEYPOT_IP, i % 256, i);
            send_from(from_host, line);
        }
        send_from(from_real, "127.0.0.2,02:00:00:00:00:02,2,0");
        std::mt19937 random(11);
        auto end = clock_type::now() + std::chrono::seconds(3);
        while (clock_type::now() < end)
            send_from(from_host, junk_reply(random));
    });
    start({"-0"}); // one pass, then exit
    int status = wait_exit(std::chrono::seconds(120));
    answering.join();
    close(queries);
    close(from_host);
    close(from_real);
    ASSERT_NE(status, -1) << output().substr(0, 3000);
    const std::vector<std::string> asked = real.request_texts();
    ASSERT_FALSE(asked.empty()) << "the real node was not registered\n" << output().substr(0, 3000);
    EXPECT_EQ(asked[0], "9,-1,127.0.0.1 00:00:00:00:00:00\n");
    int mesh_lists = 0;
    for (const std::string &text : host.request_texts())
        mesh_lists += text.rfind("1,", 0) == 0 ? 1 : 0;
    EXPECT_LE(mesh_lists, 2) << output().substr(0, 3000);
    EXPECT_NE(output().find("reply lines beyond 2 interfaces of one sender dropped"), std::string::npos)
        << output().substr(0, 3000);
}

} // namespace
