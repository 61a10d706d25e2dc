// The training stage and the receive update against fake nodes: which pairs
// are trained, what is pushed and in which order, the main loop's flags, and
// that the pushes wait until every fallback armed by the sweep has expired.
#include <fstream>
#include <gtest/gtest.h>
#include <regex>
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

// Every node does best on pattern 1, whatever its peer does.
rig::Statistics pattern_one_best(const std::string &, int own, int)
{
    return rig::Statistics{own, 1000, own == 1 ? 900 : 100};
}

class Stage : public ::testing::Test {
  protected:
    void SetUp() override
    {
        log_init(3);
        ASSERT_TRUE(status.create());
        fresh_coordinator(&c);
        for (auto [ip, mac] : {std::pair{IP_A, MAC_A}, {IP_B, MAC_B}, {IP_C, MAC_C}}) {
            ASSERT_TRUE(mesh.add(ip, mac).slave->listening());
            rig::add_ath(&c, ip, mac, 2); // a triangle: every node has two neighbours
        }
    }
    void TearDown() override
    {
        release_coordinator(&c);
        ASSERT_TRUE(status.remove());
    }

    // Index of the first / last journal entry starting with `prefix` after the node's IP.
    static int first_frame(const std::vector<std::string> &journal, const std::string &code)
    {
        for (std::size_t i = 0; i < journal.size(); ++i)
            if (journal[i].find(" " + code + ",") != std::string::npos)
                return static_cast<int>(i);
        return -1;
    }
    static int last_entry(const std::vector<std::string> &journal, const std::string &needle)
    {
        int found = -1;
        for (std::size_t i = 0; i < journal.size(); ++i)
            if (journal[i].find(needle) != std::string::npos)
                found = static_cast<int>(i);
        return found;
    }

    // Every node's radio holds the transmit patterns of the trained pairs
    // and the receive pattern the coordinator chose for it.
    void expect_radios_hold_the_choice()
    {
        SA_LIST_FOR_EACH(tmp, &c.trained_mesh_pair_list, struct trained_mesh_pair, list)
        {
            EXPECT_EQ(mesh.radio(tmp->ip_L).tx_peer[tmp->mac_R], tmp->tx_pattern_L) << tmp->key;
            EXPECT_EQ(mesh.radio(tmp->ip_R).tx_peer[tmp->mac_L], tmp->tx_pattern_R) << tmp->key;
        }
        SA_LIST_FOR_EACH(a, &c.ath_list, struct ath, list)
        {
            EXPECT_EQ(mesh.radio(a->ip).rx, a->rx_pattern) << a->ip;
        }
    }

    StatusFileDir status;
    struct coordinator c {};
    rig::FakeMesh mesh {pattern_one_best};
    coordinator_options options {};
    orvik_loop_state loop {};
};

TEST_F(Stage, TrainsOnlyNewPairsThenChoosesAndPushesForAllTrainedPairs)
{
    // A-B was trained in an earlier stage; B-C and A-C are new.
    struct trained_mesh_pair *old_ab = rig::add_trained_pair(&c, IP_A, MAC_A, IP_B, MAC_B, 3, 3);
    for (int k = 0; k < ORVIK_TXCS_ENTRIES; ++k) {
        old_ab->txcs[k].pattern_L = k % 4;
        old_ab->txcs[k].pattern_R = k / 4;
    }
    old_ab->txcs[2].avg_bitrate_ma_L = 500.0f; // its table says left 2, right 0
    rig::add_mesh_pair(&c, IP_A, MAC_A, IP_B, MAC_B, true);
    rig::add_mesh_pair(&c, IP_B, MAC_B, IP_C, MAC_C);
    rig::add_mesh_pair(&c, IP_A, MAC_A, IP_C, MAC_C);
    loop.training_needed = true;
    loop.new_mesh_pairs = true;
    loop.topology_changed = true;

    rig::WaitRecorder waits;
    rig::WaitRecorder::on_call = [this](uint32_t us) { mesh.note("wait " + std::to_string(us)); };
    StdoutCapture capture;
    orvik_training_stage(&c, &options, &loop);
    std::string log = capture.finish();

    // A-B is not retrained: no test pattern between A and B.
    for (const std::string &frame : mesh.frames(IP_A)) {
        EXPECT_FALSE(frame.rfind("2,", 0) == 0 && frame.find("1.8.0.") != std::string::npos &&
                     frame.find(MAC_B) != std::string::npos)
            << frame;
    }
    EXPECT_EQ(mesh.count_frames("2,"), 2 * 2 * 16); // two pairs, two ends, 16 test patterns
    EXPECT_EQ(c.trained_mesh_pair_count, 3);

    std::vector<std::string> notices;
    for (const std::string &line : rig::lines_of(log))
        if (line.find("Pattern Set for Mesh Pair") != std::string::npos)
            notices.push_back(line);
    EXPECT_EQ(notices, (std::vector<std::string>{
                           "orvik-coord: Pattern Set for Mesh Pair: aa:bb:cc:00:00:02 <-> aa:bb:cc:00:00:03: 0x1--0x1",
                           "orvik-coord: Pattern Set for Mesh Pair: aa:bb:cc:00:00:01 <-> aa:bb:cc:00:00:03: 0x1--0x1",
                           "orvik-coord: Pattern Set for Mesh Pair: aa:bb:cc:00:00:01 <-> aa:bb:cc:00:00:02: 0x2--0x0",
                       }));
    EXPECT_EQ(old_ab->tx_pattern_L, 2);
    EXPECT_EQ(old_ab->tx_pattern_R, 0);

    // The last wait covers the fallback of the last test pattern and comes
    // after the sweep and before any final push.
    std::vector<std::string> journal = mesh.journal();
    const int last_wait = last_entry(journal, "wait ");
    ASSERT_GE(last_wait, 0);
    EXPECT_GT(last_wait, last_entry(journal, " 5,"));
    EXPECT_LT(last_wait, first_frame(journal, "10"));
    EXPECT_LT(last_wait, first_frame(journal, "11"));
    EXPECT_GE(rig::WaitRecorder::calls.back(), 8000000u);
    EXPECT_EQ(rig::WaitRecorder::calls.size(), 2u * 16u + 1u);
    expect_radios_hold_the_choice();

    EXPECT_FALSE(loop.training_needed);
    EXPECT_FALSE(loop.topology_changed);
    EXPECT_TRUE(loop.rx_update_needed);
    EXPECT_EQ(loop.schedule_state, 1);
    EXPECT_TRUE(std::regex_match(c.training_time, std::regex(R"(\d\d:\d\d:\d\d)"))) << c.training_time;
    EXPECT_NE(log.find("orvik-coord: Training ends\n"), std::string::npos);

    std::ifstream status_file(status.path);
    std::string text((std::istreambuf_iterator<char>(status_file)), std::istreambuf_iterator<char>());
    EXPECT_EQ(count_occurrences(text, "\"key\""), 3) << text;
}

TEST_F(Stage, NothingNewPushesAgainWithoutTrainingOrWaiting)
{
    rig::add_mesh_pair(&c, IP_A, MAC_A, IP_B, MAC_B, true);
    rig::add_trained_pair(&c, IP_A, MAC_A, IP_B, MAC_B, 0, 0);
    loop.schedule_state = 2;
    loop.rx_update_needed = true;
    loop.training_needed = true;
    rig::WaitRecorder waits;
    orvik_training_stage(&c, &options, &loop);
    EXPECT_TRUE(rig::WaitRecorder::calls.empty());
    EXPECT_EQ(mesh.count_frames("2,"), 0);
    EXPECT_EQ(mesh.count_frames("11,"), 0); // no receive selection without a trained pair
    EXPECT_EQ(mesh.frames(IP_A), std::vector<std::string>{"10,0,127.0.0.1 aa:bb:cc:00:00:02\n"});
    EXPECT_EQ(mesh.frames(IP_B), std::vector<std::string>{"10,0,127.0.0.1 aa:bb:cc:00:00:01\n"});
    EXPECT_FALSE(loop.rx_update_needed);
    EXPECT_FALSE(loop.training_needed);
    EXPECT_EQ(loop.schedule_state, 2);
}

TEST_F(Stage, ReceiveUpdateRecomputesAndPushesThenClearsItsFlags)
{
    struct trained_mesh_pair *ab = rig::add_trained_pair(&c, IP_A, MAC_A, IP_B, MAC_B, 1, 2);
    ab->txcs[1 + 4 * 2].avg_bitrate_ma_R = 50.0f; // A on 1 with B held on 2 beats the bench
    loop.topology_changed = true;
    loop.rx_update_needed = true;
    StdoutCapture capture;
    orvik_rx_update(&c, &loop);
    std::string log = capture.finish();
    EXPECT_EQ(mesh.frames(IP_A), (std::vector<std::string>{"11,1,127.0.0.1 00:00:00:00:00:00\n",
                                                           "10,1,127.0.0.1 aa:bb:cc:00:00:02\n"}));
    EXPECT_EQ(mesh.frames(IP_B), (std::vector<std::string>{"11,0,127.0.0.1 00:00:00:00:00:00\n",
                                                           "10,2,127.0.0.1 aa:bb:cc:00:00:01\n"}));
    EXPECT_EQ(mesh.frames(IP_C), std::vector<std::string>{"11,0,127.0.0.1 00:00:00:00:00:00\n"});
    EXPECT_NE(log.find("Setting best pattern for topology change\n"), std::string::npos);
    EXPECT_NE(log.find("orvik-coord: Pattern Set for Mesh Pair: aa:bb:cc:00:00:01 <-> aa:bb:cc:00:00:02: 0x1--0x2\n"),
              std::string::npos);
    EXPECT_FALSE(loop.topology_changed);
    EXPECT_FALSE(loop.rx_update_needed);
    expect_radios_hold_the_choice();
}

} // namespace
