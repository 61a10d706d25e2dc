// The orvik_coordinator program itself, run as a child process in the test's
// network namespace: start-up exits, one full pass against scripted slaves
// and a discovery responder on loopback, and stops that leave no temporary file.

// 64-bit directory offsets: without them a 32-bit build's readdir fails on
// large file systems (seen under qemu-arm).
#define _FILE_OFFSET_BITS 64

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "files.h"
#include "fake_slave.h"
#include "orvik_protocol.h"
#include "process.h"
#include "sockets.h"

constexpr const char *QEMU_ARM = "/usr/bin/qemu-arm-static";
constexpr const char *ARM_SYSROOT = "/usr/arm-linux-gnueabihf";

namespace {

// <build>/tests/<this test> -> <build>/coordinator/orvik_coordinator
std::string coordinator_binary()
{
    return rig::built_program("coordinator/orvik_coordinator");
}

std::string temp_path(const char *stem)
{
    std::string templ = std::string("/tmp/") + stem + "-XXXXXX";
    std::vector<char> name(templ.begin(), templ.end());
    name.push_back('\0');
    int fd = mkstemp(name.data());
    if (fd >= 0)
        close(fd);
    return name.data();
}

// The address a reply datagram names.
std::string named_address(const std::string &reply)
{
    return reply.substr(0, std::min(reply.find(','), reply.find('\0')));
}

// Answers every "IP?" on UDP 12101 with the given reply datagrams.
class DiscoveryResponder {
  public:
    explicit DiscoveryResponder(std::vector<std::string> replies) : replies_(std::move(replies))
    {
        if (pipe2(stop_, O_CLOEXEC) != 0)
            return;
        fd_ = rig::udp_socket("0.0.0.0", ORVIK_DISCOVERY_PORT, 0);
        if (fd_ < 0)
            return;
        ready_ = true;
        thread_ = std::thread([this] { serve(); });
    }
    ~DiscoveryResponder()
    {
        if (stop_[1] >= 0)
            (void)!write(stop_[1], "x", 1);
        if (thread_.joinable())
            thread_.join();
        for (int fd : {fd_, stop_[0], stop_[1]})
            if (fd >= 0)
                close(fd);
    }
    bool ready() const { return ready_; }

  private:
    void serve()
    {
        for (;;) {
            pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            if (poll(fds, 2, -1) < 0)
                continue;
            if (fds[1].revents != 0)
                return;
            char query[1024];
            sockaddr_in sender {};
            socklen_t length = sizeof sender;
            ssize_t n = recvfrom(fd_, query, sizeof query, 0, reinterpret_cast<sockaddr *>(&sender), &length);
            if (n <= 0 || orvik_classify_query(query, static_cast<size_t>(n)) != ORVIK_QUERY_DISCOVERY)
                continue;
            // Each reply comes from the address it names, as a slave's would.
            for (const std::string &reply : replies_) {
                int from = rig::udp_socket(named_address(reply).c_str(), 0, 0);
                sendto(from >= 0 ? from : fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr *>(&sender),
                       length);
                if (from >= 0)
                    close(from);
            }
        }
    }

    std::vector<std::string> replies_;
    int fd_ = -1;
    int stop_[2] = {-1, -1};
    bool ready_ = false;
    std::thread thread_;
};

class CoordinatorProcess : public ::testing::Test {
  protected:
    void SetUp() override
    {
        binary = coordinator_binary();
        ASSERT_EQ(access(binary.c_str(), X_OK), 0) << binary;
        conf_path = temp_path("orvik-conf");
        status_path = temp_path("orvik-status");
        state_path = temp_path("orvik-state");
        output_path = temp_path("orvik-out");
    }
    void TearDown() override
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        for (const std::string &path : {conf_path, status_path, state_path, output_path})
            unlink(path.c_str());
    }

    void write_conf(const std::string &text)
    {
        FILE *file = fopen(conf_path.c_str(), "w");
        ASSERT_NE(file, nullptr);
        fputs(text.c_str(), file);
        fclose(file);
    }

    // Starts the coordinator with `args`, its standard output and error in
    // output_path.
    void start(const std::vector<std::string> &args, const std::string &conf)
    {
        std::vector<std::string> env_text = {"ORVIK_CONF=" + conf, "ORVIK_STATUS_FILE=" + status_path,
                                             "ORVIK_STATE_FILE=" + state_path};
        for (const std::string &text : rig::environment_without({"ORVIK_"}))
            env_text.push_back(text);
        rig::launch_spec spec;
        spec.argv = {binary};
        spec.argv.insert(spec.argv.end(), args.begin(), args.end());
        spec.environment = env_text;
        // A cross-built test runs under qemu; so must the program it starts
        // when the machine cannot run ARM programs by itself.
        spec.emulator = {QEMU_ARM, "-L", ARM_SYSROOT};
        int out = open(output_path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        ASSERT_GE(out, 0);
        int null_in = open("/dev/null", O_RDONLY | O_CLOEXEC);
        spec.stdin_fd = null_in;
        spec.stdout_fd = stdout_fd >= 0 ? stdout_fd : out;
        spec.stderr_fd = out;
        pid = rig::launch(spec);
        close(out);
        close(null_in);
        ASSERT_GE(pid, 0);
    }

    // Waits for the child's exit; returns its wait status, or -1 when it
    // still runs at the deadline.
    int wait_exit(std::chrono::seconds limit)
    {
        int status = rig::wait_exit(pid, limit);
        if (status != -1)
            pid = -1;
        return status;
    }

    // When set, the coordinator's standard output goes here (standard
    // error still goes to output_path).
    int stdout_fd = -1;
    std::string binary;
    std::string conf_path;
    std::string status_path;
    std::string state_path;
    std::string output_path;
    pid_t pid = -1;
};

constexpr const char *BANNER =
    "orvik-coord: Orvik Smart Antenna Coordinator Application: Version 2.11-ZKL-WIFI7(B251017.0000)\n";

TEST_F(CoordinatorProcess, StartUpExits)
{
    struct Case {
        const char *name;
        const char *conf; // nullptr: no file at all
        const char *message;
    } cases[] = {
        {"no configuration file", nullptr, "Config file does not exist!\n"},
        {"root not true", "root=True\nbroadcast_address=127.0.0.1\n", "Problem in the config file\n"},
        {"root missing", "# empty\nbroadcast_address=127.0.0.1\n", "Problem in the config file\n"},
    };
    for (const Case &c : cases) {
        std::string conf = conf_path;
        if (c.conf != nullptr)
            write_conf(c.conf);
        else
            conf = conf_path + "-missing";
        start({}, conf);
        int status = wait_exit(std::chrono::seconds(20));
        ASSERT_NE(status, -1) << c.name << " still runs";
        EXPECT_TRUE(WIFEXITED(status)) << c.name;
        EXPECT_EQ(WEXITSTATUS(status), 0) << c.name;
        std::string out = rig::read_file(output_path);
        EXPECT_EQ(out.rfind(BANNER, 0), 0u) << c.name << out;
        EXPECT_NE(out.find(c.message), std::string::npos) << c.name << out;
        ASSERT_GE(out.size(), 5u);
        EXPECT_EQ(out.substr(out.size() - 5), "Exit\n") << c.name << out;
    }
}

// Standard output on a pipe whose reader has gone: every log line fails,
// and the coordinator still runs its pass (here "-0" with no nodes, which
// writes the status file and ends).
TEST_F(CoordinatorProcess, DeadStandardOutputDoesNotStopIt)
{
    int pipe_fds[2];
    ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
    close(pipe_fds[0]);
    stdout_fd = pipe_fds[1];
    write_conf("root=true\nbroadcast_address=127.255.255.255\n");
    start({"-0"}, conf_path);
    close(pipe_fds[1]);
    stdout_fd = -1;
    int status = wait_exit(std::chrono::seconds(60));
    ASSERT_NE(status, -1) << "still runs";
    ASSERT_TRUE(WIFEXITED(status)) << (WIFSIGNALED(status) ? strsignal(WTERMSIG(status)) : "") << "\n"
                                   << rig::read_file(output_path);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(access(status_path.c_str(), F_OK), 0) << "no status file written";
}

// A node's slave: module clients for code 9, neighbours for code 1, "ack"
// for the rest.
std::unique_ptr<FakeSlave> scripted_node(const std::string &ip, const std::string &clients,
                                         const std::string &mesh_list)
{
    auto slave = std::make_unique<FakeSlave>(ip);
    slave->set_handler([clients, mesh_list](const std::string &text) {
        if (text.rfind("9,", 0) == 0)
            return FakeReply::ack(clients);
        if (text.rfind("1,", 0) == 0)
            return FakeReply::ack(mesh_list);
        return FakeReply::ack();
    });
    return slave;
}

std::string discovery_reply(const char *ip, const char *mac, int eth_index)
{
    unsigned char datagram[ORVIK_DISCOVERY_REPLY_LEN];
    orvik_build_discovery_reply(datagram, ip, mac, ORVIK_RADIO_INDEX, eth_index);
    return std::string(reinterpret_cast<char *>(datagram), sizeof datagram);
}

TEST_F(CoordinatorProcess, OnePassFromDiscoveryToPairs)
{
    // A and B report each other both ways and as module clients; C sees A
    // but is nobody's client, so it is not a mesh node.
    const char *mac_a = "02:00:00:00:00:0a";
    const char *mac_b = "02:00:00:00:00:0b";
    const char *mac_c = "02:00:00:00:00:0c";
    auto a = scripted_node("127.0.0.2", std::string(mac_b) + "\n", std::string(mac_b) + ",2,3\n");
    auto b = scripted_node("127.0.0.3", std::string(mac_a) + "\n", std::string(mac_a) + ",2,3\n");
    auto c = scripted_node("127.0.0.4", "", std::string(mac_a) + ",2,3\n");
    ASSERT_TRUE(a->listening() && b->listening() && c->listening());
    // Node B answers with upper-case hex; the registry keeps MACs in lower case.
    DiscoveryResponder responder({discovery_reply("127.0.0.2", mac_a, 0), discovery_reply("127.0.0.2", mac_a, 0),
                                  discovery_reply("127.0.0.3", "02:00:00:00:00:0B", 0),
                                  discovery_reply("127.0.0.4", mac_c, 0)});
    ASSERT_TRUE(responder.ready());

    write_conf("root=true\nbroadcast_address=127.255.255.255\nrole=1\n");
    // "-0": default patterns on every pair after the first pass, then exit.
    start({"-0"}, conf_path);
    int status = wait_exit(std::chrono::seconds(60));
    std::string out = rig::read_file(output_path);
    ASSERT_NE(status, -1) << "still runs:\n" << out;
    EXPECT_TRUE(WIFEXITED(status)) << out;
    EXPECT_EQ(WEXITSTATUS(status), 0) << out;
    ASSERT_GE(out.size(), 5u);
    EXPECT_EQ(out.substr(out.size() - 5), "Exit\n") << out;
    EXPECT_EQ(out.find("ERROR"), std::string::npos) << out;

    using Texts = std::vector<std::string>;
    // The pair A-B: A (smaller MAC) is its left end, so A is set toward B and
    // B toward A, with the default pattern 3.
    EXPECT_EQ(a->request_texts(),
              (Texts{"9,-1,127.0.0.1 00:00:00:00:00:00\n", "0,-1,127.0.0.1 02:00:00:00:00:0b\n",
                     "6,-1,127.0.0.1 02:00:00:00:00:0a\n", "1,-1,127.0.0.1 00:00:00:00:00:00\n",
                     "2,3,127.0.0.1 02:00:00:00:00:0b\n"}));
    EXPECT_EQ(b->request_texts(),
              (Texts{"9,-1,127.0.0.1 00:00:00:00:00:00\n", "0,-1,127.0.0.1 02:00:00:00:00:0a\n",
                     "6,-1,127.0.0.1 02:00:00:00:00:0b\n", "1,-1,127.0.0.1 00:00:00:00:00:00\n",
                     "2,3,127.0.0.1 02:00:00:00:00:0a\n"}));
    EXPECT_EQ(c->request_texts(),
              (Texts{"9,-1,127.0.0.1 00:00:00:00:00:00\n", "1,-1,127.0.0.1 00:00:00:00:00:00\n"}));
}

} // namespace

namespace {

// Files named "<path>.<six characters>": the temporary files of a replacement.
std::vector<std::string> temporary_files_of(const std::string &path)
{
    std::vector<std::string> found;
    const std::string dir = path.substr(0, path.rfind('/'));
    const std::string prefix = path.substr(path.rfind('/') + 1) + ".";
    DIR *d = opendir(dir.c_str());
    EXPECT_NE(d, nullptr) << dir;
    if (d == nullptr)
        return found;
    errno = 0;
    while (dirent *e = readdir(d)) {
        const std::string name = e->d_name;
        if (name.size() == prefix.size() + 6 && name.rfind(prefix, 0) == 0)
            found.push_back(dir + "/" + name);
    }
    // A directory that cannot be read must not look free of temporary files.
    EXPECT_EQ(errno, 0) << dir;
    closedir(d);
    return found;
}

TEST_F(CoordinatorProcess, StopDuringTheRunLeavesNoTemporaryFile)
{
    // No node answers: the coordinator passes its loop, writing both files
    // twice a pass, and is stopped at a different moment each round.
    write_conf("root=true\nbroadcast_address=127.255.255.255\n");
    const int delays_ms[] = {150, 400, 700, 1100, 1600, 2300};
    for (int delay_ms : delays_ms) {
        unlink(status_path.c_str());
        unlink(state_path.c_str());
        start({}, conf_path);
        usleep(static_cast<useconds_t>(delay_ms) * 1000);
        ASSERT_EQ(kill(pid, SIGTERM), 0);
        int status = wait_exit(std::chrono::seconds(20));
        ASSERT_NE(status, -1) << "still runs after SIGTERM";
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << delay_ms;
        for (const std::string &path : {status_path, state_path}) {
            std::vector<std::string> left = temporary_files_of(path);
            EXPECT_TRUE(left.empty()) << delay_ms << " ms: " << left.front();
            for (const std::string &file : left)
                unlink(file.c_str());
        }
        // What is there is whole.
        const std::string state = rig::read_file(state_path);
        if (!state.empty()) {
            EXPECT_EQ(state.substr(state.size() - 2), "}\n") << delay_ms;
        }
    }
}

} // namespace
