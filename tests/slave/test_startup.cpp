// Start-up: radio commands and their order, the command-line options, exit
// statuses, and the signal handling of the running slave.
#include "slave_harness.h"

using namespace slave_test;
using namespace std::chrono_literals;

namespace {

// Runs the slave as a separate process and checks what it sends to the radio tools, what it logs
// and how it ends. The start-up tests launch a SlaveNode with arguments, wait until it is ready or
// has exited, and then compare its journal and log; the signal tests first bring it to a serving
// state and then disturb it. STARTUP_RADIO is the shared baseline: its commands are expected first
// and in this order, even when the command line is refused.
const std::vector<std::string> STARTUP_RADIO = {
    "athdiag --wifi=2 --set --address=0x00A8F028 --value=0x03000000",
    "cfg80211tool wifi2 set_sa_param 0 0 13 3",
    "cfg80211tool wifi2 set_sa_param 0 0 14 3",
};

// Matches a tool name only at position 0 of a line and keeps the journal's order. Callers compare
// the whole vector, so an extra, missing or reordered radio command fails the test.
std::vector<std::string> radio_lines(const SlaveNode &node)
{
    std::vector<std::string> lines;
    for (const auto &line : node.journal())
        if (line.rfind("athdiag", 0) == 0 || line.rfind("cfg80211tool", 0) == 0)
            lines.push_back(line);
    return lines;
}

// Appends to a copy, so the shared baseline stays unchanged for the next case.
std::vector<std::string> with_startup(std::vector<std::string> more)
{
    std::vector<std::string> lines = STARTUP_RADIO;
    lines.insert(lines.end(), more.begin(), more.end());
    return lines;
}

} // namespace

TEST(SlaveStartup, WithoutArgumentsPutsRadioInStartStateThenWaitsBeforeServing)
{
    SlaveNode node;
    node.start();
    ASSERT_TRUE(node.wait_ready()) << node.log();
    // Taken after wait_ready has returned, so polling can lengthen it but not shorten it; hence
    // only a lower bound is checked.
    auto ready_after = clock_type::now() - node.started();
    EXPECT_EQ(radio_lines(node), STARTUP_RADIO);
    // The 1 s parallel-mode wait and the 2 s start-up wait come before the server.
    EXPECT_GE(ready_after, 2s);
    EXPECT_NE(node.log().find("orvik-coord: Orvik Smart Antenna Slave Application: Version "
                              "2.11-ZKL-WIFI7(B251017.0000)\n"),
              std::string::npos)
        << node.log();
    EXPECT_TRUE(node.alive());
}

TEST(SlaveStartup, ManualAntennaConfigurationSetsReceptionFirstAndServes)
{
    struct Case {
        std::vector<std::string> arguments;
        std::vector<std::string> commands;
        std::string message;
    };
    // With two values the first is tx (parameter 14) and the second rx (parameter 13): "1 2" sends
    // "13 2", then "14 1". A single value goes to both. Text that is no number, or one too large
    // such as 99999999999, counts as 0 and the slave still serves.
    const std::vector<Case> cases = {
        {{"-s", "1", "2"},
         {"cfg80211tool wifi2 set_sa_param 0 0 13 2", "cfg80211tool wifi2 set_sa_param 0 0 14 1"},
         "orvik-coord: Manual antenna configuration: tx:0x1, rx:0x2\n"},
        {{"-s", "2"},
         {"cfg80211tool wifi2 set_sa_param 0 0 13 2", "cfg80211tool wifi2 set_sa_param 0 0 14 2"},
         "orvik-coord: Manual antenna configuration: 0x2\n"},
        {{"-s", "x"},
         {"cfg80211tool wifi2 set_sa_param 0 0 13 0", "cfg80211tool wifi2 set_sa_param 0 0 14 0"},
         "orvik-coord: Manual antenna configuration: 0x0\n"},
        {{"-s", "99999999999"},
         {"cfg80211tool wifi2 set_sa_param 0 0 13 0", "cfg80211tool wifi2 set_sa_param 0 0 14 0"},
         "orvik-coord: Manual antenna configuration: 0x0\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.arguments[1]);
        SlaveNode node;
        node.start(c.arguments);
        ASSERT_TRUE(node.wait_ready()) << node.log();
        EXPECT_EQ(radio_lines(node), with_startup(c.commands));
        EXPECT_NE(node.log().find(c.message), std::string::npos) << node.log();
        EXPECT_TRUE(node.alive());
    }
}

TEST(SlaveStartup, ManualModeSetsPatternAndEnds)
{
    {
        SlaveNode node;
        node.start({"-m", "2"});
        int status = node.wait_exit();
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), 0);
        EXPECT_EQ(radio_lines(node), with_startup({"cfg80211tool wifi2 set_sa_param 0 0 13 2",
                                                   "cfg80211tool wifi2 set_sa_param 0 0 14 2"}));
        EXPECT_NE(node.log().find("orvik-coord: Manual mode successful: set manual pattern 2\n"), std::string::npos);
        EXPECT_EQ(node.log().find("Invalid"), std::string::npos) << node.log();
    }
    {
        SlaveNode node;
        node.start({"-m", "two"});
        int status = node.wait_exit();
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), 0);
        // A refused pattern still exits with 0, so the failure shows only in the log and in the
        // absence of commands after the baseline.
        EXPECT_EQ(radio_lines(node), STARTUP_RADIO);
        EXPECT_NE(node.log().find("ORVIK: ERROR: orvik_manual_mode:"), std::string::npos) << node.log();
        EXPECT_NE(node.log().find(": Invalid input: two. Manual mode failed\n"), std::string::npos) << node.log();
    }
}

TEST(SlaveStartup, InvalidCommandLineEndsWithStatusMinusOne)
{
    for (const std::vector<std::string> &arguments :
         std::vector<std::vector<std::string>>{{"-m"}, {"-s"}, {"-x"}, {"--help", "2"}, {""}}) {
        SCOPED_TRACE(arguments[0]);
        SlaveNode node;
        node.start(arguments);
        int status = node.wait_exit();
        ASSERT_TRUE(WIFEXITED(status)) << status;
        // The parent sees only the low eight bits of an exit status, so -1 arrives as 255.
        EXPECT_EQ(WEXITSTATUS(status), 255);
        EXPECT_NE(node.log().find(": Invalid argument " + arguments[0] + "\n"), std::string::npos) << node.log();
        EXPECT_EQ(radio_lines(node), STARTUP_RADIO);
    }
}

TEST(SlaveStartup, SingleTrafficRunWithoutPeerEndsAfterItsRun)
{
    SlaveNode node;
    node.start({"-1"});
    // The limit has to cover the start-up waits as well as the 5 s run.
    int status = node.wait_exit(30s);
    auto ran = clock_type::now() - node.started();
    ASSERT_TRUE(WIFEXITED(status)) << status << node.log();
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_GE(ran, 5s); // the 5 s run (no peer address: every send fails and is counted)
    EXPECT_EQ(radio_lines(node), STARTUP_RADIO);
    EXPECT_FALSE(port_bound("tcp", ORVIK_COMMAND_PORT));
}

TEST(SlaveSignals, TermEndsWithStatusZeroAndAWarning)
{
    SlaveNode node;
    node.start_serving();
    ASSERT_EQ(kill(node.pid(), SIGTERM), 0);
    int status = node.wait_exit();
    // Death by the signal's default action would make WIFEXITED false, so this shows that the
    // slave handled SIGTERM and exited by itself.
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::string log = node.log();
    size_t at = log.find("] ORVIK:W: SLV: Signal 15 received, exiting.\n");
    ASSERT_NE(at, std::string::npos) << log;
    // "[%8ld] ORVIK:W: SLV: " prefix: an opening bracket and eight columns.
    size_t line_start = log.rfind('\n', at);
    // Without an earlier newline the warning is the first line of the log and starts at 0. Since
    // `at` is the closing bracket, the distance is 1 + 8 = 9.
    line_start = line_start == std::string::npos ? 0 : line_start + 1;
    EXPECT_EQ(at - line_start, 9u) << log.substr(line_start, at - line_start);
    EXPECT_EQ(log[line_start], '[');
}

TEST(SlaveSignals, BrokenConnectionRaisesSigpipeWhichIsIgnored)
{
    SlaveNode node;
    node.set_proc("mesh_list", "aa:bb:cc:00:00:01,2,1\n");
    node.start_serving();
    // The request, then a reset: the slave reads the request, its data send
    // fails with the reset and its "ack" send raises SIGPIPE.
    int fd = connect_command_port();
    ASSERT_GE(fd, 0);
    std::string frame = request_text(ORVIK_GET_MESH_LIST, -1);
    // Zero bytes fill the request up to the fixed length of a command frame.
    frame.resize(ORVIK_COMMAND_FRAME_LEN, '\0');
    // MSG_NOSIGNAL keeps a broken connection from raising SIGPIPE in the test process itself.
    ASSERT_EQ(send(fd, frame.data(), frame.size(), MSG_NOSIGNAL), static_cast<ssize_t>(frame.size()));
    // Linger switched on with a time of 0 makes close() reset the connection. After an ordinary
    // close the slave's first send could still succeed.
    struct linger reset {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    close(fd);

    EXPECT_TRUE(wait_until([&] { return node.log().find("] ORVIK:W: SLV: SIGPIPE received, ignoring it.\n") !=
                                        std::string::npos; },
                           10s))
        << node.log();
    // Still serving.
    Reply reply = command(ORVIK_GET_MESH_LIST);
    EXPECT_EQ(reply.bytes, "aa:bb:cc:00:00:01,2,1\nack");
    EXPECT_TRUE(node.alive());
}

// Standard output on a pipe whose reader has gone (`orvik_slave | (exit 0)`,
// a log daemon that restarted): every log line raises SIGPIPE. The slave
// must still open its ports, serve, and not spin.
TEST(SlaveSignals, DeadStandardOutputNeitherHangsNorStopsTheSlave)
{
    SlaveNode node;
    int pipe_fds[2];
    ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
    // The reader goes before the slave starts, so its very first write to standard output already
    // meets a broken pipe.
    close(pipe_fds[0]);
    node.stdout_fd = pipe_fds[1];
    node.start({"-s", "3"});
    close(pipe_fds[1]);
    ASSERT_TRUE(node.wait_ready(20s)) << "no command port; processor time used: " << node.cpu_seconds() << " s";
    // Forgets the commands of the start-up and of "-s 3", so the comparison below sees only what
    // the request causes.
    node.clear_journal();

    EXPECT_EQ(command(ORVIK_SET_PATTERN_RX, 2).bytes, "ack");
    EXPECT_EQ(node.tool_lines("cfg80211tool"), (std::vector<std::string>{cfg("0 0 13 2"), cfg("0 0 14 2")}));

    // Idle but logging nothing: a looping handler would use all of these 2 s.
    double before = node.cpu_seconds();
    std::this_thread::sleep_for(2s);
    EXPECT_LT(node.cpu_seconds() - before, 0.5);
    EXPECT_TRUE(node.alive());
}
