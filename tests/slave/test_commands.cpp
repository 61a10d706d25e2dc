// The command server: every code's effect on the radio tools and the module
// files, and the reply framing (data, terminator, or nothing at all).
#include <algorithm>

#include "slave_harness.h"

using namespace slave_test;
using namespace std::chrono_literals;

using SlaveCommands = ServingSlave;

TEST_F(SlaveCommands, RepliesAreTerminatedAndUnparsableRequestsGetNothing)
{
    node.set_proc("mesh_stats", "unused\n");
    struct Case {
        std::string request;
        std::string reply;
    };
    const std::vector<Case> cases = {
        {request_text(ORVIK_SEND_ATH_MAC, -1, "127.0.0.1", PEER), "ack"},
        {request_text(ORVIK_START_DUMP, -1, "127.0.0.1", PEER), "ack"},
        {request_text(ORVIK_STOP_TRAINING, -1), "ack"}, // no worker: bare "ack"
        {request_text(ORVIK_START_MESH_OPTIMIZATION, -1, "127.0.0.1", PEER), "ack"},
        {request_text(ORVIK_UNSET_MESH, 0, "127.0.0.1", PEER), "ack"},
        {request_text(3, -1), ""},
        {request_text(12, -1), ""},
        {request_text(-1, -1), ""},
        {request_text(255, -1), ""},
        {"hello\n", ""},
        {"11\n", ""},                                  // code only
        {"11,2\n", ""},                                // no IP and MAC fields
        {"11,2,127.0.0.1\n", ""},                      // no MAC field
        {"11,99999999999,127.0.0.1 " + std::string(ORVIK_ZERO_MAC) + "\n", ""}, // argument out of range
        {"", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.request);
        Reply reply = exchange_frame(c.request);
        ASSERT_TRUE(reply.connected);
        EXPECT_TRUE(reply.closed);
        EXPECT_EQ(reply.bytes, c.reply);
    }
    // None of the unanswered requests reached the radio.
    EXPECT_EQ(node.tool_lines("cfg80211tool"), std::vector<std::string>{cfg(std::string(PEER_HIGH_LOW) + " 27 0")});
    // A connection that sends nothing is given up and the server goes on.
    int idle = connect_command_port();
    ASSERT_GE(idle, 0);
    Reply nothing = read_reply(idle);
    close(idle);
    EXPECT_TRUE(nothing.closed);
    EXPECT_EQ(nothing.bytes, "");
    EXPECT_EQ(command(ORVIK_SEND_ATH_MAC, -1, "127.0.0.1", PEER).bytes, "ack");
}

TEST_F(SlaveCommands, PatternCommandsRunTheRadioCommandsInOrder)
{
    EXPECT_EQ(command(ORVIK_SET_PATTERN, 1, "127.0.0.1", PEER).bytes, "ack");
    EXPECT_EQ(command(ORVIK_SET_PATTERN_TX, 2, "127.0.0.1", PEER).bytes, "ack");
    EXPECT_EQ(command(ORVIK_SET_PATTERN_RX, 0).bytes, "ack");
    EXPECT_EQ(command(ORVIK_UNSET_MESH, -1, "127.0.0.1", "A0:B1:C2:D3:E4:F5").bytes, "ack");
    // Malformed MACs never reach a command line.
    for (const char *bad : {"a0:b1:c2:d3:e4:f", "a0:b1;reboot;e4:f", "zz:b1:c2:d3:e4:f5", "a0-b1-c2-d3-e4-f5", "$(reboot)e4:f5",
                            "a0:b1:c2:d3:e4:f5:0"}) {
        EXPECT_EQ(command(ORVIK_SET_PATTERN_TX, 3, "127.0.0.1", bad).bytes, "ack");
        EXPECT_EQ(command(ORVIK_UNSET_MESH, -1, "127.0.0.1", bad).bytes, "ack");
    }
    EXPECT_EQ(node.tool_lines("cfg80211tool"), (std::vector<std::string>{
                                                   cfg("0 0 13 1"),
                                                   cfg("0 0 14 1"),
                                                   cfg(std::string(PEER_HIGH_LOW) + " 15 1"),
                                                   cfg(std::string(PEER_HIGH_LOW) + " 15 2"),
                                                   cfg("0 0 13 0"),
                                                   cfg("0 0 14 0"),
                                                   cfg("0x100A0B1 0xC2D3E4F5 27 0"),
                                               }));
    // A failing tool is survived: the command is still acknowledged, and
    // each failed command is logged as one error with its text and status
    // (the operation's "command error" line is for a shell that did not start).
    node.set_node_file("fail/cfg80211tool", "");
    EXPECT_EQ(command(ORVIK_SET_PATTERN_RX, 2).bytes, "ack");
    EXPECT_EQ(node.tool_lines("cfg80211tool").back(), cfg("0 0 14 2"));
    std::vector<std::string> errors;
    for (const auto &line : split_lines(node.log()))
        if (line.rfind("ORVIK: ERROR: ", 0) == 0)
            errors.push_back(line.substr(line.find(": ", 14) + 2));
    for (const char *expected : {"Tool command failed with exit status 1: `cfg80211tool wifi2 set_sa_param 0 0 13 2`",
                                 "Tool command failed with exit status 1: `cfg80211tool wifi2 set_sa_param 0 0 14 2`"})
        EXPECT_EQ(std::count(errors.begin(), errors.end(), expected), 1) << expected;
    for (const char *absent : {"set set_pattern RX: command error", "Set set_pattern TX DEFAULT: command error"})
        EXPECT_EQ(std::count(errors.begin(), errors.end(), absent), 0) << absent;
}

TEST_F(SlaveCommands, StatisticsRequestsCarryTheCurrentPattern)
{
    EXPECT_EQ(command(ORVIK_START_DUMP, -1, "127.0.0.1", PEER).bytes, "ack");
    EXPECT_EQ(node.proc_text("mesh_list"), std::string("1,-1,") + PEER); // no pattern command yet
    EXPECT_EQ(command(ORVIK_SET_PATTERN_RX, 2).bytes, "ack");
    EXPECT_EQ(command(ORVIK_START_DUMP, -1, "127.0.0.1", PEER).bytes, "ack");
    EXPECT_EQ(node.proc_text("mesh_list"), std::string("1,2,") + PEER);
    EXPECT_EQ(command(ORVIK_SET_PATTERN_TX, 1, "127.0.0.1", PEER).bytes, "ack");
    EXPECT_EQ(command(ORVIK_START_DUMP, -1, "127.0.0.1", PEER).bytes, "ack");
    EXPECT_EQ(node.proc_text("mesh_list"), std::string("1,1,") + PEER);
    // A MAC word longer than a MAC reaches neither the pattern nor the module.
    EXPECT_EQ(command(ORVIK_SET_PATTERN_TX, 3, "127.0.0.1", std::string(PEER) + "0").bytes, "ack");
    EXPECT_EQ(command(ORVIK_START_DUMP, -1, "127.0.0.1", std::string(PEER) + ":0").bytes, "ack");
    EXPECT_EQ(node.proc_text("mesh_list"), std::string("1,1,") + PEER);
}

TEST_F(SlaveCommands, MeshListIsSentAsReadAndCut)
{
    const std::string list = "aa:bb:cc:00:00:01,2,1\naa:bb:cc:00:00:02,-1,3\n";
    node.set_proc("mesh_list", list);
    Reply reply = command(ORVIK_GET_MESH_LIST);
    EXPECT_EQ(reply.bytes, list + "ack");
    EXPECT_TRUE(reply.closed);

    std::string long_list;
    while (long_list.size() < 1500)
        long_list += "aa:bb:cc:00:00:03,2,1\n";
    node.set_proc("mesh_list", long_list);
    EXPECT_EQ(command(ORVIK_GET_MESH_LIST).bytes, long_list.substr(0, 1023) + "ack");

    // A module file that cannot be read: the previous text is sent again.
    fs::remove(node.proc() / "mesh_list");
    EXPECT_EQ(command(ORVIK_GET_MESH_LIST).bytes, long_list.substr(0, 1023) + "ack");
    EXPECT_NE(node.log().find(": Error opening file\n"), std::string::npos);
}

TEST_F(SlaveCommands, ClientListComesFromTheModuleAtEachDiscoveryQuery)
{
    node.set_proc("clients", "node aa:bb:cc:00:00:01 rssi -40\n"
                             "station 11:22:33:44:55:66\n"
                             "node aa:bb:cc:00:00:02\n"
                             "node aa:bb:cc:00:00:03xyz\n");
    EXPECT_EQ(command(ORVIK_GET_MODULE_CLIENT_LIST).bytes, "ack"); // nothing read yet
    DiscoveryClient client;
    client.discover();
    Reply reply = command(ORVIK_GET_MODULE_CLIENT_LIST);
    EXPECT_EQ(reply.bytes, "aa:bb:cc:00:00:01\naa:bb:cc:00:00:02\naa:bb:cc:00:00:03\nack");

    // A client-free file empties the list.
    node.set_proc("clients", "station 11:22:33:44:55:66\n");
    client.discover();
    EXPECT_EQ(command(ORVIK_GET_MODULE_CLIENT_LIST).bytes, "ack");
}

TEST_F(SlaveCommands, MeshOptimizationMarksAnnouncedClientsOnly)
{
    const std::string a = "aa:bb:cc:00:00:01", b = "aa:bb:cc:00:00:02", c = "aa:bb:cc:00:00:03";
    node.set_proc("clients", "node " + a + "\nnode " + b + "\nnode " + c + "\n");
    DiscoveryClient client;
    client.discover();
    EXPECT_EQ(command(ORVIK_SEND_ATH_MAC, -1, "127.0.0.1", c).bytes, "ack");
    EXPECT_EQ(command(ORVIK_SEND_ATH_MAC, -1, "127.0.0.1", a).bytes, "ack");
    EXPECT_EQ(command(ORVIK_SEND_ATH_MAC, -1, "127.0.0.1", b + ":0").bytes, "ack"); // over-long: not stored
    EXPECT_EQ(command(ORVIK_START_MESH_OPTIMIZATION, -1, "127.0.0.1", b).bytes, "ack");
    EXPECT_EQ(node.tool_lines("cfg80211tool"),
              (std::vector<std::string>{cfg("0x100aabb 0xcc000001 27 1"), cfg("0x100aabb 0xcc000003 27 1")}));
}

TEST_F(SlaveCommands, PeerTableHoldsThirtyAndIsResetByDiscovery)
{
    const std::string last = "aa:bb:cc:00:00:31";
    node.set_proc("clients", "node " + last + "\n");
    DiscoveryClient client;
    client.discover();
    for (int i = 0; i < 30; ++i) {
        char mac[18];
        snprintf(mac, sizeof mac, "aa:bb:cc:00:01:%02d", i);
        ASSERT_EQ(command(ORVIK_SEND_ATH_MAC, -1, "127.0.0.1", mac).bytes, "ack");
    }
    EXPECT_EQ(command(ORVIK_SEND_ATH_MAC, -1, "127.0.0.1", last).bytes, "ack"); // the 31st: not stored
    EXPECT_EQ(command(ORVIK_START_MESH_OPTIMIZATION).bytes, "ack");
    EXPECT_TRUE(node.tool_lines("cfg80211tool").empty());

    // A discovery query empties the table; the MAC fits again.
    client.discover();
    EXPECT_EQ(command(ORVIK_SEND_ATH_MAC, -1, "127.0.0.1", last).bytes, "ack");
    EXPECT_EQ(command(ORVIK_START_MESH_OPTIMIZATION).bytes, "ack");
    EXPECT_EQ(node.tool_lines("cfg80211tool"), std::vector<std::string>{cfg("0x100aabb 0xcc000031 27 1")});
}

TEST_F(SlaveCommands, ChannelChangeReappliesParallelModeBeforeTheCommand)
{
    EXPECT_EQ(command(ORVIK_SET_PATTERN_RX, 1).bytes, "ack"); // records channel 36
    node.set_node_file("channel", "149\n");
    EXPECT_EQ(command(ORVIK_SET_PATTERN_RX, 2).bytes, "ack");
    EXPECT_EQ(command(ORVIK_SET_PATTERN_RX, 3).bytes, "ack"); // unchanged: nothing more
    node.remove_node_file("channel");
    EXPECT_EQ(command(ORVIK_SET_PATTERN_RX, 0).bytes, "ack"); // unreadable: kept, no write
    std::vector<std::string> radio;
    for (const auto &line : node.journal())
        if (line.rfind("iw ", 0) != 0)
            radio.push_back(line);
    EXPECT_EQ(radio, (std::vector<std::string>{
                         cfg("0 0 13 1"),
                         cfg("0 0 14 1"),
                         "athdiag --wifi=2 --set --address=0x00A8F028 --value=0x03000000",
                         cfg("0 0 13 2"),
                         cfg("0 0 14 2"),
                         cfg("0 0 13 3"),
                         cfg("0 0 14 3"),
                         cfg("0 0 13 0"),
                         cfg("0 0 14 0"),
                     }));
    EXPECT_EQ(node.tool_lines("iw"), std::vector<std::string>(4, "iw dev ath2 info"));
    EXPECT_NE(node.log().find(": Error reading channel\n"), std::string::npos);
}

TEST_F(SlaveCommands, ChannelIsTheSecondFieldOfTheLastLineNamingIt)
{
    struct Case {
        const char *iw_line; // printed by iw after a tab
        bool changed;        // read as a channel other than 36: parallel mode is written again
    };
    const Case cases[] = {
        {"channel 149 (6695 MHz), width: 320 MHz", true},
        {"  channel   44   extra", true},
        {"multichannel 149", true},
        {"channel", false},  // no second field: no channel
        {"chan 149", false}, // not a channel line: no output
        {"channel 36 (6180 MHz)", false},
    };
    for (const Case &c : cases) {
        node.set_node_file("channel", "36\n");
        EXPECT_EQ(command(ORVIK_SET_PATTERN_RX, 1).bytes, "ack");
        node.clear_journal();
        node.set_node_file("channel", std::string(c.iw_line) + "\n");
        EXPECT_EQ(command(ORVIK_SET_PATTERN_RX, 2).bytes, "ack");
        EXPECT_EQ(node.tool_lines("athdiag").size(), c.changed ? 1u : 0u) << c.iw_line;
        EXPECT_EQ(node.tool_lines("iw"), std::vector<std::string>{"iw dev ath2 info"}) << c.iw_line;
    }
}

TEST_F(SlaveCommands, ToolsInheritNoDescriptorOfTheSlave)
{
    // A cfg80211tool that lists what its shell has open.
    node.override_tool("cfg80211tool", "#!/bin/sh\n"
                                       "for fd in /proc/$$/fd/*; do readlink \"$fd\"; done >> \"$ORVIK_SIM_NODE/fds\"\n");
    // While a traffic run holds its socket, besides the listening, the
    // connection and the discovery sockets.
    EXPECT_EQ(command(ORVIK_START_TRAINING, -1, "127.0.0.1").bytes, "ack");
    EXPECT_EQ(command(ORVIK_SET_PATTERN, 1, "127.0.0.1", PEER).bytes, "ack");
    EXPECT_EQ(command(ORVIK_STOP_TRAINING).bytes, "ack");
    std::string fds = read_file(node.node() / "fds");
    EXPECT_FALSE(fds.empty());
    EXPECT_EQ(fds.find("socket:"), std::string::npos) << fds;
    EXPECT_EQ(fds.find("journal"), std::string::npos) << fds;
}

// After a request the server reads the rest of its 1024-byte frame and no
// more: bytes a client keeps queued behind the frame are left unread, so the
// close resets the connection instead of the server consuming them.
TEST_F(SlaveCommands, OnlyTheRestOfTheFrameIsDrained)
{
    int fd = connect_command_port();
    ASSERT_GE(fd, 0);
    std::string bytes = request_text(ORVIK_SET_PATTERN_RX, 2);
    bytes.resize(ORVIK_COMMAND_FRAME_LEN, '\0');
    bytes += std::string(32 * 1024, 'x');
    ASSERT_EQ(send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    int error = 0;
    for (;;) {
        char chunk[256];
        ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n > 0)
            continue;
        error = n == 0 ? 0 : errno;
        break;
    }
    close(fd);
    EXPECT_EQ(error, ECONNRESET) << "the queued bytes were consumed: the connection ended " << (error == 0 ? "in order" : strerror(error));
    EXPECT_EQ(node.tool_lines("cfg80211tool"), (std::vector<std::string>{cfg("0 0 13 2"), cfg("0 0 14 2")}));
    // Still serving.
    EXPECT_EQ(command(ORVIK_SET_PATTERN_RX, 1).bytes, "ack");
}

// Request text from the LAN reaches the log with its control bytes (and any
// byte above 0x7e) escaped: procd hands the log to terminals, which would act
// on an escape sequence.
TEST_F(SlaveCommands, LanTextIsLoggedEscaped)
{
    EXPECT_EQ(exchange_frame("2,1,\x1b]0;pwned\x07\x1b[2K\x7f " + std::string(PEER) + "\n").bytes, "ack");
    std::string log = node.log();
    EXPECT_NE(log.find(": Error parsing fallback parameters from `\\x1b]0;pwned\\x07\\x1b[2K\\x7f`\n"),
              std::string::npos)
        << log;
    for (char byte : log)
        EXPECT_TRUE(byte == '\n' || (byte >= 0x20 && byte <= 0x7e))
            << static_cast<int>(static_cast<unsigned char>(byte));
}

// Codes 2, 10 and 11 and the fallback carry patterns 0 to 3 only: any other
// number is refused with "nack" and changes nothing, not even a pending
// fallback, which still fires.
TEST_F(SlaveCommands, PatternsOutsideZeroToThreeAreRefused)
{
    EXPECT_EQ(command(ORVIK_SET_PATTERN, 1, "1.2.0.2", PEER).bytes, "ack"); // arms a fallback to 2 in 2 s
    node.clear_journal();
    struct Case {
        int code;
        int argument;
        const char *ip;
    } cases[] = {
        {ORVIK_SET_PATTERN, 214748364, "127.0.0.1"}, {ORVIK_SET_PATTERN, -7, "127.0.0.1"},
        {ORVIK_SET_PATTERN, 4, "1.8.0.2"},           {ORVIK_SET_PATTERN, 1, "1.1.0.214748364"},
        {ORVIK_SET_PATTERN, 1, "1.1.0.-1"},          {ORVIK_SET_PATTERN_TX, 2147483647, "127.0.0.1"},
        {ORVIK_SET_PATTERN_TX, -1, "127.0.0.1"},     {ORVIK_SET_PATTERN_RX, -7, "127.0.0.1"},
        {ORVIK_SET_PATTERN_RX, 4, "127.0.0.1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(request_text(c.code, c.argument, c.ip, PEER));
        Reply reply = command(c.code, c.argument, c.ip, PEER);
        EXPECT_TRUE(reply.closed);
        EXPECT_EQ(reply.bytes, "nack");
    }
    EXPECT_EQ(node.tool_lines("cfg80211tool"), std::vector<std::string>{});
    // The fallback armed before them fires as armed, and nothing else.
    EXPECT_TRUE(wait_until([&] { return node.tool_lines("cfg80211tool").size() >= 3; }, 10s)) << node.log();
    std::this_thread::sleep_for(1500ms); // a fallback of 1 s a refused request asked for would fire by now
    EXPECT_EQ(node.tool_lines("cfg80211tool"), (std::vector<std::string>{cfg("0 0 13 2"), cfg("0 0 14 2"),
                                                                         cfg(std::string(PEER_HIGH_LOW) + " 15 2")}));
    EXPECT_EQ(count_occurrences(node.log(), "nothing changed\n"), static_cast<int>(std::size(cases))) << node.log();
}

// An error on one connection (a peer that resets it) closes that
// connection alone: the listener stays, and the next command is served at
// once instead of being refused until the server reopens.
TEST_F(SlaveCommands, AResetConnectionLeavesTheListenerOpen)
{
    for (int i = 0; i < 5; ++i) {
        int fd = connect_command_port();
        ASSERT_GE(fd, 0);
        linger reset {1, 0};
        ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
        close(fd);
        // Straight after the reset: a closed listener would refuse this connect.
        Reply reply = command(ORVIK_SEND_ATH_MAC, -1, "127.0.0.1", PEER);
        EXPECT_TRUE(reply.connected) << i;
        EXPECT_EQ(reply.bytes, "ack") << i;
    }
    EXPECT_GE(count_occurrences(node.log(), "Error reading from socket: Connection reset by peer\n"), 1) << node.log();
    EXPECT_EQ(node.log().find("Bind error"), std::string::npos) << node.log();
}
