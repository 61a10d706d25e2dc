// The status file: exact text with no pairs and with two pairs, receive
// patterns from the current registry, replacement by rename that never
// follows what is planted at the path, and no rewrite of the same text.
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <regex>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "files.h"
#include "capture.h"
#include "orvik_coordinator_config.h"
#include "orvik_coordinator_state.h"
#include "orvik_observations.h"
#include "orvik_paths.h"
#include "orvik_snapshot.h"
#include "orvik_state_file.h"
#include "orvik_utils.h"
#include "test_training_rig.h"

namespace {

class Snapshot : public ::testing::Test {
  protected:
    void SetUp() override
    {
        log_init(2);
        ASSERT_TRUE(status.create());
        fresh_coordinator(&c);
        options.training_start_hour = 0;
        options.training_frequency_minutes = 0;
    }
    void TearDown() override
    {
        release_coordinator(&c);
        ASSERT_TRUE(status.remove());
    }

    // The file with its systime value replaced by "T", checked to be a time.
    std::string snapshot_text()
    {
        std::string text = rig::read_file(path);
        std::regex systime(R"(  "systime": "\d\d:\d\d:\d\d",\n)");
        EXPECT_TRUE(std::regex_search(text, systime)) << text;
        return std::regex_replace(text, systime, "  \"systime\": \"T\",\n");
    }

    int entries_in_dir()
    {
        // The status file and the state file written with it, nothing else.
        std::string command = "test \"$(ls -A '" + dir + "' | tr '\\n' ' ')\" = 'orvik-sa.log orvik-state.json '";
        return system(command.c_str()) == 0 ? 1 : 0;
    }

    StatusFileDir status;
    const std::string &dir = status.dir;
    const std::string &path = status.path;
    struct coordinator c {};
    coordinator_options options {};
};

const char *const HEAD = "{\n"
                         "  \"version\": \"2.11 (B251017.0000)\",\n"
                         "  \"systime\": \"T\",\n";

TEST_F(Snapshot, NoPairsRightAfterStartUp)
{
    orvik_snapshot_info(&c, &options);
    EXPECT_EQ(snapshot_text(), std::string(HEAD) +
                                   "  \"training hour\": \"0\",\n"
                                   "  \"training frequency (minutes) \": \"0\",\n"
                                   "  \"last training\": \"\",\n"
                                   "  \"mesh_pairs\": [\n"
                                   "  ]\n"
                                   "}\n");
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0644u);
    EXPECT_EQ(entries_in_dir(), 1) << "no temporary file may stay behind";
}

TEST_F(Snapshot, TwoPairsNewestFirstWithReceivePatternsFromTheRegistry)
{
    options.training_start_hour = 6;
    options.training_frequency_minutes = 30;
    snprintf(c.training_time, sizeof c.training_time, "%s", "14:05:09");
    // Registry: A with receive pattern 2, B reset (-1); C is gone.
    rig::add_ath(&c, "127.0.0.2", "aa:bb:cc:00:00:01", 1)->rx_pattern = 2;
    rig::add_ath(&c, "127.0.0.3", "aa:bb:cc:00:00:02", 2)->rx_pattern = -1;
    struct trained_mesh_pair *older =
        rig::add_trained_pair(&c, "127.0.0.3", "aa:bb:cc:00:00:02", "127.0.0.4", "aa:bb:cc:00:00:03", 1, 3);
    rig::add_trained_pair(&c, "127.0.0.2", "aa:bb:cc:00:00:01", "127.0.0.3", "aa:bb:cc:00:00:02", 2, 0);
    // The older pair still points at an entry released by a registry flush;
    // the snapshot must look C up instead (and find nothing).
    auto *released = static_cast<struct ath *>(calloc(1, sizeof(struct ath)));
    released->rx_pattern = 1;
    older->right_ath = released;
    free(released);

    orvik_snapshot_info(&c, &options);
    EXPECT_EQ(snapshot_text(), std::string(HEAD) +
                                   "  \"training hour\": \"6\",\n"
                                   "  \"training frequency (minutes) \": \"30\",\n"
                                   "  \"last training\": \"14:05:09\",\n"
                                   "  \"mesh_pairs\": [\n"
                                   "    {\n"
                                   "    \"key\": \"aa:bb:cc:00:00:01-aa:bb:cc:00:00:02\",\n"
                                   "    \"trained\": 1,\n"
                                   "    \"left_node\": {\n"
                                   "        \"mac\": \"aa:bb:cc:00:00:01\",\n"
                                   "        \"ip\": \"127.0.0.2\",\n"
                                   "        \"tx_pattern\": \"0x2\",\n"
                                   "        \"rx_pattern\": \"0x2\",\n"
                                   "        \"fronthaul_pattern\": \"0x3\",\n"
                                   "       },\n"
                                   "    \"right_node\": {\n"
                                   "        \"mac\": \"aa:bb:cc:00:00:02\",\n"
                                   "        \"ip\": \"127.0.0.3\",\n"
                                   "        \"tx_pattern\": \"0x0\",\n"
                                   "        \"rx_pattern\": \"0xffffffff\",\n"
                                   "        \"fronthaul_pattern\": \"0x3\",\n"
                                   "       }\n"
                                   "    },\n"
                                   "    {\n"
                                   "    \"key\": \"aa:bb:cc:00:00:02-aa:bb:cc:00:00:03\",\n"
                                   "    \"trained\": 1,\n"
                                   "    \"left_node\": {\n"
                                   "        \"mac\": \"aa:bb:cc:00:00:02\",\n"
                                   "        \"ip\": \"127.0.0.3\",\n"
                                   "        \"tx_pattern\": \"0x1\",\n"
                                   "        \"rx_pattern\": \"0xffffffff\",\n"
                                   "        \"fronthaul_pattern\": \"0x3\",\n"
                                   "       },\n"
                                   "    \"right_node\": {\n"
                                   "        \"mac\": \"aa:bb:cc:00:00:03\",\n"
                                   "        \"ip\": \"127.0.0.4\",\n"
                                   "        \"tx_pattern\": \"0x3\",\n"
                                   "        \"rx_pattern\": \"0xffffffff\",\n"
                                   "        \"fronthaul_pattern\": \"0x3\",\n"
                                   "       }\n"
                                   "    },\n"
                                   "  ]\n"
                                   "}\n");
    older->right_ath = nullptr;
}

TEST_F(Snapshot, PlantedSymlinkIsReplacedAndItsTargetUntouched)
{
    const std::string victim = dir + "/victim";
    {
        std::ofstream out(victim);
        out << "keep me\n";
    }
    ASSERT_EQ(symlink(victim.c_str(), path.c_str()), 0);
    orvik_snapshot_info(&c, &options);
    EXPECT_EQ(rig::read_file(victim), "keep me\n");
    struct stat info {};
    ASSERT_EQ(lstat(path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(rig::read_file(path).rfind("{\n  \"version\"", 0), 0u);
}

TEST_F(Snapshot, UnwritableDirectoryIsReportedAndTriedAgainLater)
{
    const std::string missing = dir + "/missing/orvik-sa.log";
    setenv("ORVIK_STATUS_FILE", missing.c_str(), 1);
    orvik_paths_init();
    StdoutCapture capture;
    orvik_snapshot_info(&c, &options);
    std::string log = capture.finish();
    EXPECT_NE(log.find("ERROR opening file " + missing + "!\n"), std::string::npos) << log;
    ASSERT_EQ(mkdir((dir + "/missing").c_str(), 0755), 0);
    orvik_snapshot_info(&c, &options);
    EXPECT_EQ(rig::read_file(missing).rfind("{\n", 0), 0u);
}

TEST_F(Snapshot, EveryPairOfA64NodeGridIsListed)
{
    // 8 x 8 nodes, each paired with its right and lower neighbour: 112 pairs.
    auto mac = [](int node) {
        char text[18];
        snprintf(text, sizeof text, "02:0a:00:00:%02x:22", static_cast<unsigned char>(node));
        return std::string(text);
    };
    auto ip = [](int node) { return "198.18.0." + std::to_string(10 + node); };
    int pairs = 0;
    for (int node = 0; node < 64; ++node) {
        for (int peer : {node % 8 < 7 ? node + 1 : -1, node < 56 ? node + 8 : -1}) {
            if (peer < 0)
                continue;
            rig::add_trained_pair(&c, ip(node).c_str(), mac(node).c_str(), ip(peer).c_str(), mac(peer).c_str(), 1, 2);
            ++pairs;
        }
    }
    ASSERT_EQ(pairs, 112);
    orvik_snapshot_info(&c, &options);
    std::string text = snapshot_text();
    EXPECT_EQ(text.substr(text.size() - 6), "  ]\n}\n");
    for (int node = 0; node < 64; ++node) {
        if (node % 8 < 7) {
            EXPECT_NE(text.find("\"key\": \"" + mac(node) + "-" + mac(node + 1) + "\""), std::string::npos) << node;
        }
        if (node < 56) {
            EXPECT_NE(text.find("\"key\": \"" + mac(node) + "-" + mac(node + 8) + "\""), std::string::npos) << node;
        }
    }
}

// A snapshot with nothing new leaves both files alone. A second later the
// status file carries the new time to the second and every other byte as
// before; the state file, with nothing new, waits for its refresh period.
// News is written at once, in the same second: a failure to the state file,
// a pattern chosen anew (changed in the records, no hook told) to both. A
// file someone removed is written again at once.
TEST_F(Snapshot, NothingNewLeavesBothFilesAlone)
{
    auto identity = [](const std::string &file) {
        struct stat info {};
        EXPECT_EQ(stat(file.c_str(), &info), 0) << file;
        return std::make_pair(info.st_ino, std::make_pair(info.st_mtim.tv_sec, info.st_mtim.tv_nsec));
    };
    auto without_systime = [](const std::string &text) {
        return std::regex_replace(text, std::regex(R"("systime": "[^"]*")"), "T");
    };
    struct trained_mesh_pair *tmp =
        rig::add_trained_pair(&c, "198.18.0.2", "02:0a:00:00:00:22", "198.18.0.3", "02:0a:00:00:01:22", 1, 2);
    bool same_second = false;
    for (int attempt = 0; attempt < 5 && !same_second; ++attempt) {
        orvik_snapshot_info(&c, &options);
        const std::string text = rig::read_file(path);
        const auto status_before = identity(path);
        const std::string state_text = rig::read_file(status.state_path);
        const auto state_before = identity(status.state_path);
        usleep(10000);
        orvik_snapshot_info(&c, &options);
        // A second that turned between the two snapshots changes the text; try again.
        same_second = rig::read_file(path) == text;
        if (same_second) {
            EXPECT_EQ(identity(path), status_before);
            EXPECT_EQ(identity(status.state_path), state_before);
            EXPECT_EQ(rig::read_file(status.state_path), state_text);
        }
    }
    ASSERT_TRUE(same_second);

    // News for the state file only: written at once.
    orvik_observe_command_failure("198.18.0.2", 2, -1);
    orvik_snapshot_info(&c, &options);
    const std::string with_failure = rig::read_file(status.state_path);
    EXPECT_NE(with_failure.find("198.18.0.2: no connection"), std::string::npos);
    const auto state_with_failure = identity(status.state_path);

    const std::string status_text = rig::read_file(path);
    usleep(1100 * 1000);
    orvik_snapshot_info(&c, &options);
    const std::string next_second = rig::read_file(path);
    EXPECT_NE(next_second, status_text);
    EXPECT_EQ(without_systime(next_second), without_systime(status_text));
    EXPECT_EQ(identity(status.state_path), state_with_failure) << "nothing new: left alone within its period";

    // The pattern of the pair changes in the records: both files show it now.
    tmp->tx_pattern_L = 3;
    orvik_snapshot_info(&c, &options);
    EXPECT_NE(rig::read_file(path).find("\"tx_pattern\": \"0x3\""), std::string::npos);
    EXPECT_NE(rig::read_file(status.state_path).find("\"left\":{\"ip\":\"198.18.0.2\",\"tx_pattern\":3,"),
              std::string::npos);

    // Its period over, the state file is written again with nothing else new.
    const std::string before_refresh = rig::read_file(status.state_path);
    orvik_state_file_set_refresh_ms(5);
    usleep(20 * 1000);
    orvik_snapshot_info(&c, &options);
    orvik_state_file_set_refresh_ms(0);
    const std::string refreshed = rig::read_file(status.state_path);
    static const std::regex written(R"("written":\{[^{}]*\})");
    EXPECT_NE(refreshed, before_refresh);
    EXPECT_EQ(std::regex_replace(refreshed, written, "W"), std::regex_replace(before_refresh, written, "W"));

    ASSERT_EQ(unlink(path.c_str()), 0);
    ASSERT_EQ(unlink(status.state_path.c_str()), 0);
    orvik_snapshot_info(&c, &options);
    EXPECT_EQ(rig::read_file(path).rfind("{\n  \"version\"", 0), 0u);
    EXPECT_EQ(rig::read_file(status.state_path).rfind("{", 0), 0u);
    EXPECT_EQ(entries_in_dir(), 1) << "no temporary file may stay behind";
}

} // namespace
