// Runs the real orvik_slave as a child process against a simulated node: the
// fake Wi-Fi tools on PATH, a temporary node directory (journal, interface
// MACs, channel), a plain directory as the kernel module directory and
// temporary configuration files. Talks to it over the test's own loopback.
#pragma once

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "capture.h"
#include "sockets.h"
#include "orvik_protocol.h"
#include "process.h"

namespace slave_test {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

inline std::string read_file(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void write_file(const fs::path &path, const std::string &text)
{
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

inline std::vector<std::string> split_lines(const std::string &text)
{
    std::vector<std::string> lines;
    std::string line;
    std::istringstream in(text);
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

using rig::wait_until;

// <build>/tests/<test program> -> <build>/slave/orvik_slave, unless
// ORVIK_TEST_SLAVE names another build of it (the ARM musl one).
inline std::string slave_binary()
{
    if (const char *other = getenv("ORVIK_TEST_SLAVE"); other != nullptr && *other != '\0')
        return other;
    return rig::built_program("slave/orvik_slave");
}

// <source>/tests/rig/slave_harness.h -> <source>/sim/tools
inline std::string tools_dir()
{
    return (fs::path(__FILE__).parent_path().parent_path().parent_path() / "sim" / "tools").string();
}

// True when a socket of `protocol` ("tcp" or "udp") is bound to `port` in
// this network namespace (for tcp: listening).
inline bool port_bound(const char *protocol, uint16_t port)
{
    std::ifstream table(std::string("/proc/net/") + protocol);
    std::string line;
    std::getline(table, line);
    char wanted[8];
    snprintf(wanted, sizeof wanted, ":%04X", port);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        if (local.size() >= 5 && local.compare(local.size() - 5, 5, wanted) == 0 &&
            (std::string(protocol) != "tcp" || state == "0A"))
            return true;
    }
    return false;
}

// One simulated node and the slave process that runs on it.
class SlaveNode {
  public:
    static constexpr const char *ATH22_MAC = "aa:bb:cc:00:11:22";
    static constexpr const char *ATH2_MAC = "aa:bb:cc:00:22:02";
    static constexpr const char *ATH23_MAC = "aa:bb:cc:00:22:23";

    SlaveNode()
    {
        char pattern[] = "/tmp/orvik-slave-test-XXXXXX";
        root_ = mkdtemp(pattern);
        node_ = root_ / "node";
        proc_ = root_ / "proc";
        fs::create_directories(node_ / "iw");
        fs::create_directories(proc_);
        write_file(node_ / "iw" / "ath22", std::string(ATH22_MAC) + "\n");
        write_file(node_ / "iw" / "ath2", std::string(ATH2_MAC) + "\n");
        write_file(node_ / "iw" / "ath23", std::string(ATH23_MAC) + "\n");
        write_file(node_ / "channel", "36\n");
        write_file(node_ / "journal", "");
        // The loopback interface carries the node's address unless a test says otherwise.
        write_file(conf(), "role=0\norvik_lan_ifname=lo\n");
    }

    ~SlaveNode()
    {
        stop();
        check_sanitizers();
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    SlaveNode(const SlaveNode &) = delete;
    SlaveNode &operator=(const SlaveNode &) = delete;

    fs::path node() const { return node_; }
    fs::path proc() const { return proc_; }
    fs::path conf() const { return root_ / "orvik.conf"; }
    fs::path lan_conf() const { return root_ / "wsplcd-lan.conf"; }
    fs::path log_path() const { return root_ / "slave.log"; }

    void set_conf(const std::string &text) { write_file(conf(), text); }
    void set_lan_conf(const std::string &text) { write_file(lan_conf(), text); }
    void set_proc(const std::string &name, const std::string &text) { write_file(proc_ / name, text); }
    std::string proc_text(const std::string &name) const { return read_file(proc_ / name); }
    void set_node_file(const std::string &name, const std::string &text) { write_file(node_ / name, text); }
    void remove_node_file(const std::string &name) { fs::remove(node_ / name); }
    // A directory searched before the fake tools (for a test's own stand-ins).
    fs::path override_dir() const { return root_ / "bin"; }
    void override_tool(const std::string &name, const std::string &script)
    {
        write_file(override_dir() / name, script);
        fs::permissions(override_dir() / name, fs::perms::owner_all);
    }

    std::string log() const { return read_file(log_path()); }
    std::vector<std::string> journal() const { return split_lines(read_file(node_ / "journal")); }
    void clear_journal() const { truncate((node_ / "journal").c_str(), 0); }

    // Journal lines of one tool (the channel watch adds "iw" lines to every command).
    std::vector<std::string> tool_lines(const std::string &tool) const
    {
        std::vector<std::string> lines;
        for (const auto &line : journal())
            if (line.rfind(tool + " ", 0) == 0 || line == tool)
                lines.push_back(line);
        return lines;
    }

    // Starts orvik_slave with `arguments`.
    void start(const std::vector<std::string> &arguments = {})
    {
        ASSERT_EQ(pid_, -1) << "slave already running";
        std::vector<std::string> args{slave_binary()};
        // ORVIK_TEST_EMULATOR runs a slave built for another machine
        // (qemu-arm-static).
        if (const char *emulator = getenv("ORVIK_TEST_EMULATOR"); emulator != nullptr && *emulator != '\0')
            args.insert(args.begin(), emulator);
        args.insert(args.end(), arguments.begin(), arguments.end());
        std::vector<std::string> env = rig::environment_without({"PATH=", "ORVIK_"});
        const char *path = getenv("PATH");
        env.push_back("PATH=" + override_dir().string() + ":" + tools_dir() + ":" +
                      (path != nullptr ? path : "/usr/bin:/bin"));
        env.push_back("ORVIK_SIM_NODE=" + node_.string());
        env.push_back("ORVIK_PROC_DIR=" + proc_.string());
        env.push_back("ORVIK_CONF=" + conf().string());
        env.push_back("ORVIK_LAN_CONF=" + lan_conf().string());

        int log_fd = open(log_path().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        ASSERT_GE(log_fd, 0);
        rig::launch_spec spec;
        spec.argv = args;
        spec.environment = env;
        spec.stdout_fd = stdout_fd >= 0 ? stdout_fd : log_fd;
        spec.stderr_fd = log_fd;
        // Own process group, so teardown also reaches the tools it runs.
        spec.own_group = true;
        started_ = clock_type::now();
        pid_t child = rig::launch(spec);
        close(log_fd);
        ASSERT_GE(child, 0);
        pid_ = child;
    }

    // Starts quickly ("-s 3": no start-up wait) and waits until the command
    // server listens and the responder is bound; then clears the journal.
    void start_serving()
    {
        start({"-s", "3"});
        ASSERT_TRUE(wait_ready()) << log();
        clear_journal();
    }

    bool wait_ready(std::chrono::milliseconds timeout = std::chrono::seconds(20))
    {
        return wait_until([] { return port_bound("tcp", ORVIK_COMMAND_PORT) && port_bound("udp", ORVIK_DISCOVERY_PORT); },
                          timeout);
    }

    // When set, the slave's standard output goes here instead of the log
    // (standard error still goes to the log).
    int stdout_fd = -1;

    pid_t pid() const { return pid_; }

    // Processor time the slave has used so far, in seconds.
    double cpu_seconds() const { return rig::cpu_seconds(pid_); }
    clock_type::time_point started() const { return started_; }

    // Waits for the slave to end; returns its wait status, or -1 on timeout.
    int wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(20))
    {
        if (pid_ < 0)
            return -1;
        int status = rig::wait_exit(pid_, timeout);
        if (status == -1)
            return -1;
        kill(-pid_, SIGKILL); // tools it may have left behind
        pid_ = -1;
        return status;
    }

    bool alive() const { return pid_ > 0 && kill(pid_, 0) == 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }

    void stop()
    {
        if (pid_ < 0)
            return;
        kill(-pid_, SIGKILL);
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

    // A sanitizer report in the slave's log fails the test.
    void check_sanitizers() const
    {
        std::string text = log();
        for (const char *marker : {"WARNING: ThreadSanitizer", "ERROR: AddressSanitizer", "runtime error:",
                                   "ERROR: LeakSanitizer"})
            EXPECT_EQ(text.find(marker), std::string::npos) << "sanitizer report in the slave's log:\n" << text;
    }

  private:
    fs::path root_, node_, proc_;
    pid_t pid_ = -1;
    clock_type::time_point started_;
};

// A test whose slave is serving from its start.
class ServingSlave : public ::testing::Test {
  protected:
    void SetUp() override { node.start_serving(); }
    SlaveNode node;
};

// ---- Command protocol -------------------------------------------------------

// A peer MAC, and the high and low parts a set_sa_param command carries it in.
constexpr const char *PEER = "a0:b1:c2:d3:e4:f5";
constexpr const char *PEER_HIGH_LOW = "0x100a0b1 0xc2d3e4f5";

// A radio command as it reaches the fake cfg80211tool's journal.
inline std::string cfg(const std::string &arguments)
{
    return "cfg80211tool wifi2 set_sa_param " + arguments;
}

struct Reply {
    bool connected = false;
    std::string bytes;                // everything received
    std::vector<std::string> chunks;  // as the reads returned it
    bool closed = false;              // the slave closed the connection
};

using rig::connect_command_port;

inline Reply read_reply(int fd)
{
    Reply reply;
    reply.connected = true;
    for (;;) {
        char chunk[2048];
        ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n == 0) {
            reply.closed = true;
            break;
        }
        if (n < 0)
            break;
        reply.chunks.emplace_back(chunk, static_cast<size_t>(n));
        reply.bytes.append(chunk, static_cast<size_t>(n));
    }
    return reply;
}

// Sends `text` in a 1024-byte frame (as the coordinator does) and reads the
// reply until the slave closes.
inline Reply exchange_frame(const std::string &text)
{
    Reply reply;
    int fd = connect_command_port();
    if (fd < 0)
        return reply;
    std::string frame = text;
    frame.resize(ORVIK_COMMAND_FRAME_LEN, '\0');
    send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
    reply = read_reply(fd);
    close(fd);
    return reply;
}

inline std::string request_text(int code, int argument, const std::string &ip = "127.0.0.1",
                                const std::string &mac = ORVIK_ZERO_MAC)
{
    char text[ORVIK_COMMAND_FRAME_LEN];
    snprintf(text, sizeof text, ORVIK_COMMAND_FORMAT, code, argument, ip.c_str(), mac.c_str());
    return text;
}

inline Reply command(int code, int argument = -1, const std::string &ip = "127.0.0.1",
                     const std::string &mac = ORVIK_ZERO_MAC)
{
    return exchange_frame(request_text(code, argument, ip, mac));
}

// ---- Discovery -----------------------------------------------------------------

class DiscoveryClient {
  public:
    DiscoveryClient()
    {
        fd_ = rig::udp_socket("127.0.0.1", 0, 10000);
    }
    ~DiscoveryClient() { close(fd_); }

    void send_raw(const std::string &datagram)
    {
        sockaddr_in slave = rig::ipv4_address("127.0.0.1", ORVIK_DISCOVERY_PORT);
        sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr *>(&slave), sizeof slave);
    }

    void send_query() { send_raw(std::string(reinterpret_cast<const char *>(ORVIK_DISCOVERY_QUERY), ORVIK_DISCOVERY_QUERY_LEN)); }

    // A discovery query and its two replies: once it returns, the slave has
    // refreshed its client list and emptied its peer table.
    void discover()
    {
        send_query();
        receive();
        receive();
    }

    // The next datagram (all its bytes), or "" after the timeout.
    std::string receive()
    {
        char buffer[2048];
        ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
        return n < 0 ? std::string() : std::string(buffer, static_cast<size_t>(n));
    }

  private:
    int fd_ = -1;
};

// The text of a datagram up to its first zero byte.
inline std::string text_of(const std::string &datagram)
{
    return datagram.substr(0, datagram.find('\0'));
}

} // namespace slave_test
