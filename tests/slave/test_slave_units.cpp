// Slave functions called directly: the module files, the settings loader,
// the MAC split, the run-length check and the LAN address lookup.
#include "slave_harness.h"

#include "orvik_paths.h"
#include "orvik_slv_state.h"
#include "orvik_slv_responder.h"
#include "orvik_slv_radio.h"
#include "orvik_slv_tools.h"
#include "orvik_slv_traffic.h"
#include "orvik_slv_utils.h"
#include "orvik_utils.h"

using namespace slave_test;

namespace {

// Gives each test an empty directory in place of the module's, and fresh slave state. Tests write
// the module files there with file() and then call the slave functions directly, without a running
// slave.
class SlaveUnits : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // A writable array, since mkdtemp puts the generated name into it; a string literal could
        // not be passed.
        char pattern[] = "/tmp/orvik-slave-unit-XXXXXX";
        root_ = mkdtemp(pattern);
        // The variable has to be set before orvik_paths_init(), or the slave functions would not
        // look for their files in this directory.
        setenv("ORVIK_PROC_DIR", root_.c_str(), 1);
        orvik_paths_init();
        log_init(LOG_NOTICE);
        ASSERT_EQ(orvik_sas_init(), 0);
        // These globals outlive a single test, so they are put back to known values before each
        // one; otherwise a role or interface name could carry over.
        options[0].value = 0;
        snprintf(lan_ifname, sizeof lan_ifname, "br-lan");
    }
    void TearDown() override
    {
        // Same order as in SetUp: the variable goes first, then the paths are worked out again, so
        // they no longer point into the directory that is about to be removed.
        unsetenv("ORVIK_PROC_DIR");
        orvik_paths_init();
        fs::remove_all(root_);
    }
    fs::path file(const std::string &name) const { return root_ / name; }

    fs::path root_;
};

} // namespace

TEST_F(SlaveUnits, ClientListTakesTheNodeLinesInFileOrder)
{
    struct Case {
        const char *name;
        std::string file;
        std::string list;
    };
    // A line counts only if it starts with "node" and one blank, so "nodes aa" and an indented
    // line are left out. At most 17 characters after the blank are taken: "aa:bb:cc:00:00:0123456"
    // becomes "aa:bb:cc:00:00:01".
    const std::vector<Case> cases = {
        {"two clients around another line", "node aa:bb:cc:00:00:01 x\nother line\nnode aa:bb:cc:00:00:02\n",
         "aa:bb:cc:00:00:01\naa:bb:cc:00:00:02\n"},
        {"long MAC part cut to 17", "node aa:bb:cc:00:00:0123456\n", "aa:bb:cc:00:00:01\n"},
        {"not at the line start", " node aa:bb:cc:00:00:01\nnodes aa\n", ""},
        {"empty file", "", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Old content shows that a file that can be read replaces the list, even with an empty
        // one.
        snprintf(sas->clients, ORVIK_SLAVE_TEXT_LEN, "previous\n");
        write_file(file("clients"), c.file);
        EXPECT_EQ(orvik_get_clients(sas->clients), 0);
        EXPECT_EQ(std::string(sas->clients), c.list);
    }
    // Many clients: the list stays within its buffer, whole lines only.
    std::string many;
    // The extra "0" below 10 keeps each MAC at 17 characters. With its line feed an entry takes
    // 18, so 100 entries need 1800 bytes, more than the buffer holds.
    for (int i = 0; i < 100; ++i)
        many += "node aa:bb:cc:00:00:" + std::string(i < 10 ? "0" : "") + std::to_string(i) + "\n";
    write_file(file("clients"), many);
    EXPECT_EQ(orvik_get_clients(sas->clients), 0);
    std::string list = sas->clients;
    EXPECT_LE(list.size(), 1023u);
    // A multiple of 18 means that no entry was cut. At most 56 fit, since 56 * 18 = 1008 and one
    // more would pass 1023.
    EXPECT_EQ(list.size() % 18, 0u);
    // No file: the previous list stays.
    fs::remove(file("clients"));
    EXPECT_EQ(orvik_get_clients(sas->clients), -1);
    EXPECT_EQ(std::string(sas->clients), list);
}

TEST_F(SlaveUnits, ModuleTextsAreCutAtTheirBuffers)
{
    std::string long_text(3000, 'm');
    write_file(file("mesh_list"), long_text);
    char buffer[ORVIK_SLAVE_TEXT_LEN];
    // Filled with a nonzero byte, so that a missing terminator would show up as a longer string.
    memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(orvik_get_mesh_node(buffer), 0);
    EXPECT_EQ(std::string(buffer), long_text.substr(0, 1023));

    // The dump is appended to text already in the buffer, and the limit covers both: 6 characters
    // of "first\n" leave room for 1017 from the file, 1023 in all, plus the terminator.
    char statistics[ORVIK_REPLY_BUFFER_LEN] = "first\n";
    write_file(file("mesh_stats"), "line one\n" + std::string(2000, 's') + "\n");
    EXPECT_EQ(orvik_get_dump(statistics), 0);
    std::string dump = statistics;
    EXPECT_EQ(dump.size(), 1023u);
    EXPECT_EQ(dump.substr(0, 15), "first\nline one\n");

    fs::remove(file("mesh_stats"));
    char untouched[ORVIK_REPLY_BUFFER_LEN] = "kept";
    EXPECT_EQ(orvik_get_dump(untouched), -1);
    EXPECT_STREQ(untouched, "kept");
}

// The file gets the command, the current pattern and the MAC, joined by commas and without a line
// feed. The pattern is -1 until one is stored. The second write replaces the first instead of
// adding to it.
TEST_F(SlaveUnits, StatisticsRequestIsTheBareText)
{
    orvik_write_to_module(sas, 1, "a0:b1:c2:d3:e4:f5");
    EXPECT_EQ(read_file(file("mesh_list")), "1,-1,a0:b1:c2:d3:e4:f5");
    sas->pattern.store(3);
    orvik_write_to_module(sas, 2, ORVIK_ZERO_MAC);
    EXPECT_EQ(read_file(file("mesh_list")), "2,3,00:00:00:00:00:00");
}

TEST_F(SlaveUnits, SettingsLoaderReadsOnlyTheSlaveKeys)
{
    struct Case {
        const char *name;
        std::string text;
        // Role and interface name are what must be in force after the load, whether this text set
        // them or an earlier case did.
        int32_t role;
        std::string ifname;
        std::string warning; // a warning the load logs, "" for none
    };
    const std::string ifname_too_long = "orvik_lan_ifname at line 1 is longer than 15 characters, not used\n";
    // Each case loads on top of what the earlier ones left.
    const std::vector<Case> cases = {
        {"role and interface", "# comment\nroot=1\nrole=1\norvik_lan_ifname=eth1 rest\r\n", 1, "eth1", ""},
        {"a later file with the role only", "role=0\n", 0, "eth1", ""},
        {"role not a number", "role=x1\n", 0, "eth1", ""},
        {"role out of range", "role=99999999999\n", 0, "eth1", ""},
        {"signed role with trailing text", "role=-1abc\n", -1, "eth1", ""},
        {"key case and blanks matter", "Role=1\nrole =1\n role=1\n", -1, "eth1", ""},
        {"line without =", "role\norvik_lan_ifname\n", -1, "eth1", ""},
        {"empty interface keeps it", "orvik_lan_ifname=\n", -1, "eth1", ""},
        // Linux names hold 15 characters: such a name is kept whole, a longer
        // one (a cut one would name another interface) is refused.
        {"ten characters", "orvik_lan_ifname=br-lan.100\n", -1, "br-lan.100", ""},
        {"fifteen characters", "orvik_lan_ifname=abcdefghijklmno\n", -1, "abcdefghijklmno", ""},
        {"sixteen characters refused", "orvik_lan_ifname=abcdefghijklmnop\n", -1, "abcdefghijklmno", ifname_too_long},
        {"comment longer than a read", std::string(130, '#') + "\nrole=2\n", 2, "abcdefghijklmno",
         "Line 1 longer than 127 characters, rest of it ignored\n"},
        // The rest of an over-long line is not a line of its own: neither a
        // key hidden behind blanks nor one behind a long interface name counts.
        {"key behind blanks", "training_frequency_minutes=0" + std::string(99, ' ') + "role=1\nrole=3\n", 3,
         "abcdefghijklmno", "Line 1 longer than 127 characters, rest of it ignored\n"},
        {"key behind a long name", "orvik_lan_ifname=" + std::string(110, 'x') + "role=1\n", 3, "abcdefghijklmno",
         ifname_too_long},
        {"line of exactly 127 characters", "role=0" + std::string(121, ' ') + "\norvik_lan_ifname=eth2\n", 0, "eth2",
         ""},
        {"last line without line feed", "role=1\norvik_lan_ifname=" + std::string(110, 'y'), 1, "eth2",
         "orvik_lan_ifname at line 2 is longer than 15 characters, not used\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        write_file(file("orvik.conf"), c.text);
        // Captures only what this load prints, so a warning from one case cannot satisfy or fail
        // the check of another.
        StdoutCapture capture;
        // The load returns 0 even when it refuses a value or cuts a line; only a file it cannot
        // use gives -1.
        EXPECT_EQ(orvik_config_load_options(file("orvik.conf").c_str()), 0);
        std::string log = capture.finish();
        EXPECT_EQ(orvik_role(), c.role);
        EXPECT_STREQ(lan_ifname, c.ifname.c_str());
        if (c.warning.empty())
            EXPECT_EQ(log.find("ORVIK:W:"), std::string::npos) << log;
        else
            EXPECT_NE(log.find("ORVIK:W: SLV: " + c.warning), std::string::npos) << log;
    }
    EXPECT_EQ(orvik_config_load_options(file("missing.conf").c_str()), -1);
    ASSERT_EQ(mkfifo(file("fifo").c_str(), 0666), 0);
    EXPECT_EQ(orvik_config_load_options(file("fifo").c_str()), -1); // returns at once, reads nothing
    EXPECT_EQ(orvik_config_load_options(root_.c_str()), -1);
    // Still the role from the last case: the three failed loads changed nothing.
    EXPECT_EQ(orvik_role(), 1);
}

TEST_F(SlaveUnits, MacSplitAndRunLengthCheck)
{
    // Sized for 4 and 8 hex digits plus the terminator; the colons are dropped.
    char high[5] = {}, low[9] = {};
    orvik_split_mac("a0:b1:c2:d3:e4:f5", high, low);
    EXPECT_STREQ(high, "a0b1");
    EXPECT_STREQ(low, "c2d3e4f5");

    struct Case {
        int32_t now, start, timeout;
        bool expired;
    };
    // A timeout of -1 never expires here, and a clock that is behind the start counts as expired.
    // The limit itself is already too late: 5099 - 100 = 4999 is still running, 5100 - 100 = 5000
    // is not. In the last row start + timeout would overflow 32 bits, while the difference is just
    // 10.
    for (const Case &c : std::vector<Case>{{100, 0, -1, false}, {99, 100, 5000, true}, {5099, 100, 5000, false},
                                          {5100, 100, 5000, true}, {INT32_MAX, INT32_MAX - 10, 5000, false}}) {
        EXPECT_EQ(timeout_from_ts(c.now, c.start, c.timeout), c.expired) << c.now << " " << c.start << " " << c.timeout;
    }
}

TEST_F(SlaveUnits, SecondGeneratorRunIsRefused)
{
    // Pretends that a generator is already at work by setting the flag under the lock, which is
    // released again before the call below.
    pthread_mutex_lock(&sas->lock);
    sas->frame_generation_ongoing = true;
    pthread_mutex_unlock(&sas->lock);
    StdoutCapture capture;
    orvik_generate_frame(nullptr);
    std::string log = capture.finish();
    EXPECT_NE(log.find("ORVIK: ERROR: orvik_generate_frame:"), std::string::npos) << log;
    EXPECT_NE(log.find(": frame_generation_ongoing already\n"), std::string::npos) << log;
    // No socket was opened, so the refusal comes before any set-up for sending.
    EXPECT_EQ(sockfd, -1);
    EXPECT_TRUE(orvik_traffic_running()); // the running one is not disturbed
}

TEST_F(SlaveUnits, LanAddressLookup)
{
    char address[ORVIK_IP_LEN];
    EXPECT_EQ(orvik_get_brlan_ip(address, sizeof address, "lo"), 0);
    EXPECT_STREQ(address, "127.0.0.1");
    ASSERT_EQ(system("ip link add noaddr type bridge"), 0);
    // Old text in the buffer shows that a failed lookup empties it, so a caller does not go on
    // with an earlier address.
    snprintf(address, sizeof address, "stale");
    EXPECT_EQ(orvik_get_brlan_ip(address, sizeof address, "noaddr"), -3);
    EXPECT_STREQ(address, "");
    // A missing interface gives the same -3 as one without an address; -1 is for a null or
    // zero-sized buffer.
    EXPECT_EQ(orvik_get_brlan_ip(address, sizeof address, "absent0"), -3);
    EXPECT_EQ(orvik_get_brlan_ip(nullptr, 16, "lo"), -1);
    EXPECT_EQ(orvik_get_brlan_ip(address, 0, "lo"), -1);
    char small[4];
    EXPECT_EQ(orvik_get_brlan_ip(small, sizeof small, "lo"), 0);
    EXPECT_STREQ(small, "127");
    system("ip link del noaddr");
}

TEST_F(SlaveUnits, MonitorTakesEachAddressChangeOnce)
{
    // A shorter address after a longer one must not leave the longer one's
    // tail behind, or every later pass would see a change again.
    struct Step {
        const char *found;
        bool changed;
    };
    for (const Step &step : std::vector<Step>{{"198.18.0.200", true},
                                              {"198.18.0.200", false},
                                              {"198.18.0.3", true},
                                              {"198.18.0.3", false},
                                              {"198.18.0.30", true}}) {
        // Zeroed first, so the bytes after the text are the same in each step and cannot look like
        // a change.
        char found[ORVIK_IP_LEN] = {};
        snprintf(found, sizeof found, "%s", step.found);
        EXPECT_EQ(orvik_update_ip(found), step.changed) << step.found;
        EXPECT_STREQ(sas->ip, step.found);
    }
}
