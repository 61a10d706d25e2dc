// The one-shot command-line modes against fake nodes: "-e", "-0", "-1",
// "-2" and the endless "-3", which runs in a child process that the
// replaced wait ends after a given number of measurements.
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "capture.h"
#include "orvik_coordinator_config.h"
#include "orvik_coordinator_state.h"
#include "orvik_paths.h"
#include "orvik_training_stage.h"
#include "orvik_utils.h"
#include "test_training_rig.h"

namespace {

using namespace rig::three_nodes;

// The answer does not depend on the node or on the last argument; `own` is passed back unchanged.
// With 12345 in the last field, the measurement lines expected further down show 12 Mbps.
rig::Statistics steady(const std::string &, int own, int)
{
    return rig::Statistics{own, 1000, 12345};
}

// Runs the modes on a coordinator, options and loop state that belong to the fixture. The three
// fake nodes have to be listening before a mode runs, since it sends its frames to them. The mesh
// records those frames in one journal across the nodes.
class Modes : public ::testing::Test {
  protected:
    void SetUp() override
    {
        log_init(3);
        ASSERT_TRUE(status.create());
        fresh_coordinator(&c);
        // The type of the list is taken from the first entry, which names std::pair; the other two
        // are converted to it.
        for (auto [ip, mac] : {std::pair{IP_A, MAC_A}, {IP_B, MAC_B}, {IP_C, MAC_C}})
            ASSERT_TRUE(mesh.add(ip, mac).slave->listening());
    }
    void TearDown() override
    {
        release_coordinator(&c);
        ASSERT_TRUE(status.remove());
    }

    // Calls the mode with `words` as the command line. The result is 1 when the program should end
    // after the mode and 0 when it should go on starting up.
    int run(std::vector<std::string> words)
    {
        // Has to come before the pointers are collected: inserting moves the strings, and a
        // pointer into a short string would then no longer be valid.
        words.insert(words.begin(), "orvik_coordinator");
        std::vector<char *> argv;
        for (std::string &word : words)
            argv.push_back(word.data());
        // Ends the array as in a real argv but is not counted: run({"-e"}) passes argc 2 with an
        // array of three pointers.
        argv.push_back(nullptr);
        return orvik_run_command_line_mode(&c, &options, &loop, static_cast<int>(words.size()), argv.data());
    }

    // Tests just that the file exists; its contents are not looked at.
    bool status_written()
    {
        struct stat info {};
        return stat(status.path.c_str(), &info) == 0;
    }

    // Joins each node to both others. New pairs go to the front, so a walk meets A-C, B-C and A-B,
    // the reverse of the order here.
    void add_triangle()
    {
        rig::add_mesh_pair(&c, IP_A, MAC_A, IP_B, MAC_B);
        rig::add_mesh_pair(&c, IP_B, MAC_B, IP_C, MAC_C);
        rig::add_mesh_pair(&c, IP_A, MAC_A, IP_C, MAC_C);
    }

    StatusFileDir status;
    struct coordinator c {};
    rig::FakeMesh mesh {steady};
    coordinator_options options {};
    orvik_loop_state loop {};
};

TEST_F(Modes, TopologyOptionAndUnknownWordsGoOn)
{
    StdoutCapture capture;
    EXPECT_EQ(run({"-e"}), 0);
    EXPECT_TRUE(loop.topology_check);
    EXPECT_EQ(run({"-x"}), 0);
    // No option at all, just the program name: argc is 1 and the mode must not look for an
    // argv[1].
    EXPECT_EQ(run({}), 0);
    std::string log = capture.finish();
    EXPECT_EQ(count_occurrences(log, "Enable topology check\n"), 1);
    EXPECT_EQ(mesh.journal().size(), 0u);
}

TEST_F(Modes, DefaultPatternOnEveryPairThenExit)
{
    add_triangle();
    StdoutCapture capture;
    EXPECT_EQ(run({"-0"}), 1);
    std::string log = capture.finish();
    // Three pairs with one frame for each end make 6. The journal also holds 6 entries, so nothing
    // else was sent.
    EXPECT_EQ(mesh.count_frames("2,3,127.0.0.1 "), 6);
    EXPECT_EQ(mesh.journal().size(), 6u);
    // Newest pair first: A-C, then B-C, then A-B.
    EXPECT_EQ(mesh.journal().front(), "127.0.0.2 2,3,127.0.0.1 aa:bb:cc:00:00:03\n");
    EXPECT_EQ(count_occurrences(log, "Smart antenna disabled. Default pattern set by option -0\n"), 3);
    // This mode ends without writing the status file, unlike "-1".
    EXPECT_FALSE(status_written());
}

TEST_F(Modes, TrainEveryPairWhateverItsFlagThenExit)
{
    // The final `true` sets the pair's flag. Training has to run all the same, since "-1" was
    // asked for explicitly.
    rig::add_mesh_pair(&c, IP_A, MAC_A, IP_B, MAC_B, true);
    rig::add_ath(&c, IP_A, MAC_A, 1);
    rig::add_ath(&c, IP_B, MAC_B, 1);
    rig::WaitRecorder waits;
    // Puts the waits into the same journal as the frames, so the order of the two can be checked
    // below.
    rig::WaitRecorder::on_call = [this](uint32_t us) { mesh.note("wait " + std::to_string(us)); };
    StdoutCapture capture;
    EXPECT_EQ(run({"-1"}), 1);
    std::string log = capture.finish();
    // Both ends get 16 frames in the sweep and one more afterwards: 2 * 16 + 2 = 34.
    EXPECT_EQ(mesh.count_frames("2,"), 2 * 16 + 2); // the sweep, then TX == RX on both single-neighbour ends
    EXPECT_EQ(c.trained_mesh_pair_count, 1);
    EXPECT_TRUE(loop.rx_update_needed);
    EXPECT_NE(log.find("orvik-coord: Training triggered by argument\n"), std::string::npos);
    EXPECT_NE(log.find("************************MeshPair aa:bb:cc:00:00:01-aa:bb:cc:00:00:02 starts training"
                       "************************\n"),
              std::string::npos);
    EXPECT_NE(log.find("orvik-coord: Pattern Set for Mesh Pair: aa:bb:cc:00:00:01 <-> aa:bb:cc:00:00:02"),
              std::string::npos);
    // The final pattern has to be pushed before the training is reported as finished.
    EXPECT_LT(log.find("Pattern Set for Mesh Pair"), log.find("orvik-coord: Training ends\n"));
    // The fallback of the last test pattern is waited out right after the
    // sweep; only the final pushes follow.
    std::vector<std::string> journal = mesh.journal();
    // 0 also stands for "no wait found". The assertion after the loop rules that out and makes the
    // access to last_wait - 1 valid.
    std::size_t last_wait = 0;
    for (std::size_t i = 0; i < journal.size(); ++i)
        if (journal[i].rfind("wait ", 0) == 0)
            last_wait = i;
    ASSERT_GT(last_wait, 0u);
    EXPECT_EQ(journal[last_wait - 1], "127.0.0.3 5,-1,127.0.0.1 00:00:00:00:00:00\n");
    ASSERT_LT(last_wait + 1, journal.size());
    for (std::size_t i = last_wait + 1; i < journal.size(); ++i) {
        const std::string &entry = journal[i];
        // An entry is the node's address, a space and the frame, so the leading space ties the
        // match to the code at the start of the frame. Allowed after the last wait are the codes
        // 10, 11 and 2.
        const bool final_push = entry.find(" 10,") != std::string::npos || entry.find(" 11,") != std::string::npos ||
                                (entry.find(" 2,") != std::string::npos && entry.find(",127.0.0.1 ") != std::string::npos);
        EXPECT_TRUE(final_push) << entry;
    }
    EXPECT_TRUE(status_written());
}

// An empty pair table is no error: the run logs its end, returns 1 and writes the status file
// without sending a frame.
TEST_F(Modes, TrainWithNoPairsStillEndsAndWritesTheSnapshot)
{
    StdoutCapture capture;
    EXPECT_EQ(run({"-1"}), 1);
    std::string log = capture.finish();
    EXPECT_NE(log.find("orvik-coord: Training ends\n"), std::string::npos);
    EXPECT_TRUE(status_written());
    EXPECT_EQ(mesh.journal().size(), 0u);
}

TEST_F(Modes, ManualPatterns)
{
    rig::add_mesh_pair(&c, IP_A, MAC_A, IP_B, MAC_B);
    struct Case {
        std::vector<std::string> words;
        // The complete list of frames for each end, in order. An extra frame fails the comparison,
        // and an empty list demands silence.
        std::vector<std::string> left_frames;
        std::vector<std::string> right_frames;
        const char *log_line;
    } cases[] = {
        {{"-2", "1", "2"},
         {"2,1,127.0.0.1 aa:bb:cc:00:00:02\n", "4,-1,127.0.0.1 aa:bb:cc:00:00:02\n"},
         {"2,2,127.0.0.1 aa:bb:cc:00:00:01\n", "4,-1,127.0.0.1 aa:bb:cc:00:00:01\n"},
         "orvik-coord: Smart antenna disabled. Manual Pattern set by argument, 1-2\n"},
        {{"-2", "x", "3", "extra"},
         {"2,0,127.0.0.1 aa:bb:cc:00:00:02\n", "4,-1,127.0.0.1 aa:bb:cc:00:00:02\n"},
         {"2,3,127.0.0.1 aa:bb:cc:00:00:01\n", "4,-1,127.0.0.1 aa:bb:cc:00:00:01\n"},
         "orvik-coord: Smart antenna disabled. Manual Pattern set by argument, 0-3\n"},
        // Fewer than two numbers: refused, nothing sent.
        {{"-2", "1"}, {}, {}, "Option -2 needs two patterns: -2 <left> <right>\n"},
        {{"-2"}, {}, {}, "Option -2 needs two patterns: -2 <left> <right>\n"},
    };
    // The first number goes to the left end and the second to the right, each with the MAC of the
    // opposite end, followed by a frame with code 4. A word that is no number counts as 0, so "x"
    // "3" gives 0-3, and words after the second are ignored.
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.words.size() > 1 ? tc.words[1] : "none");
        // The fake nodes live through all the cases, so frames of the previous case must be
        // dropped first.
        mesh.clear_frames();
        StdoutCapture capture;
        EXPECT_EQ(run(tc.words), 1);
        std::string log = capture.finish();
        EXPECT_EQ(mesh.frames(IP_A), tc.left_frames);
        EXPECT_EQ(mesh.frames(IP_B), tc.right_frames);
        EXPECT_NE(log.find(tc.log_line), std::string::npos) << log;
    }
}

// ---- "-3" ----------------------------------------------------------------

int wait_pipe = -1;
// Set in the child after the fork, as is the pipe descriptor above; the parent's copies do not
// change.
int waits_left = 0;

// Takes the place of the measurement wait and returns at once, so the test does not sleep. The
// value is sent before the counter is tested, so the wait that ends the child is reported too.
void wait_then_end(uint32_t microseconds)
{
    (void)!write(wait_pipe, &microseconds, sizeof microseconds);
    if (--waits_left == 0) {
        // _exit() does not flush stdio buffers, so without this the last log lines would be lost.
        // It also keeps the child from running the exit handlers it inherited from the test
        // program.
        fflush(stdout);
        _exit(0);
    }
}

class Measure : public Modes {
  protected:
    // Runs the mode in a child until its `waits`-th wait; returns the waits.
    std::vector<uint32_t> run_measure(std::vector<std::string> words, int waits, std::string *log)
    {
        int fds[2];
        EXPECT_EQ(pipe(fds), 0);
        // Started before the fork so that the child inherits the redirected output and its log can
        // be read here.
        StdoutCapture capture;
        pid_t child = fork();
        // The child works on its own copy of the fixture: what it changes in `c` or `loop` is not
        // seen by the parent. Its frames do reach the parent's mesh, where the tests count them.
        if (child == 0) {
            close(fds[0]);
            wait_pipe = fds[1];
            waits_left = waits;
            orvik_measurement_wait = wait_then_end;
            run(std::move(words));
            fflush(stdout);
            // A status of its own for a mode that returned. Status 0 is reserved for the end
            // inside the wait, which is what the parent checks.
            _exit(3); // the mode must not return
        }
        // The parent has to close its write end. While it stays open, the loop below would never
        // see the end of the pipe and would block after the child is gone.
        close(fds[1]);
        std::vector<uint32_t> seen;
        uint32_t value = 0;
        while (read(fds[0], &value, sizeof value) == static_cast<ssize_t>(sizeof value))
            seen.push_back(value);
        close(fds[0]);
        int status = 0;
        EXPECT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        *log = capture.finish();
        return seen;
    }
};

// The number is used only when it is the sole word after "-3"; with another word behind it the
// default of 6 seconds applies, as it does for 0. 10 seconds become 10000000 microseconds.
// 99999999999 is limited to 2147483647 seconds, and its first piece is 1000 seconds long.
TEST_F(Measure, IntervalChoice)
{
    rig::add_mesh_pair(&c, IP_A, MAC_A, IP_B, MAC_B);
    struct Case {
        std::vector<std::string> words;
        uint32_t first_wait;
        const char *log_line;
    } cases[] = {
        {{"-3", "10"}, 10000000u, "orvik-coord: Measuring bitrate (interval = 10 sec)...\n"},
        {{"-3", "10", "more"}, 6000000u, "orvik-coord: Measuring bitrate (interval = 6 sec)...\n"},
        {{"-3"}, 6000000u, "orvik-coord: Measuring bitrate (interval = 6 sec)...\n"},
        {{"-3", "0"}, 6000000u, "Invalid measurement interval 0 sec. Set to default (6 sec)\n"},
        // Beyond 4294 s the microseconds no longer fit 32 bits: waited in pieces.
        {{"-3", "99999999999"}, 1000000000u, "orvik-coord: Measuring bitrate (interval = 2147483647 sec)...\n"},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.words.size() > 1 ? tc.words[1] : "none");
        std::string log;
        std::vector<uint32_t> waits = run_measure(tc.words, 1, &log);
        EXPECT_EQ(waits, std::vector<uint32_t>{tc.first_wait});
        EXPECT_NE(log.find(tc.log_line), std::string::npos) << log;
    }
}

TEST_F(Measure, MeasuresEveryPairWithoutChangingPatterns)
{
    rig::add_mesh_pair(&c, IP_A, MAC_A, IP_B, MAC_B);
    std::string log;
    // Eleven complete measurements, the twelfth ends the child in its wait.
    std::vector<uint32_t> waits = run_measure({"-3", "4"}, 12, &log);
    EXPECT_EQ(waits, std::vector<uint32_t>(12, 4000000u));
    EXPECT_EQ(count_occurrences(log, "orvik-coord:   i, mac_L, antenna-index_L,  bitrate_L, mac_R, antenna-index_R,  "
                                     "bitrate_R\n"),
              2); // before measurements 0 and 10
    EXPECT_EQ(count_occurrences(log, "orvik-coord:   -, aa:bb:cc:00:00:01, 0x3,    12 Mbps, aa:bb:cc:00:00:02, 0x3,  "
                                     "  12 Mbps \n"),
              11)
        << log;
    std::vector<std::string> left = mesh.frames(IP_A);
    ASSERT_GE(left.size(), 3u);
    EXPECT_EQ(left[0], "4,-1,127.0.0.1 aa:bb:cc:00:00:02\n");
    EXPECT_EQ(left[1], "8,-1,127.0.0.3 00:00:00:00:00:00\n");
    EXPECT_EQ(left[2], "5,-1,127.0.0.1 00:00:00:00:00:00\n");
    // No frame with code 2 may be sent, as that is the code which sets a pattern in the other
    // modes.
    EXPECT_EQ(mesh.count_frames("2,"), 0);
    // One frame with code 5 to each end per finished measurement; the twelfth one ends before it
    // gets that far.
    EXPECT_EQ(mesh.count_frames("5,"), 2 * 11);
}

TEST_F(Measure, WithoutPairsWaitsInsteadOfSpinning)
{
    std::string log;
    // Each round must reach the wait even when there is nothing to measure, otherwise the child
    // would never end and this test would hang.
    EXPECT_EQ(run_measure({"-3", "5"}, 3, &log), std::vector<uint32_t>(3, 5000000u));
    EXPECT_EQ(mesh.journal().size(), 0u);
}

} // namespace
