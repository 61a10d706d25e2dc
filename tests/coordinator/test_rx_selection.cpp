// Receive antenna selection: scores against the bench entry, single- and
// multi-neighbour nodes, non-mesh nodes, and reported pattern indices that
// name no table entry.
#include <gtest/gtest.h>
#include <tuple>

#include "capture.h"
#include "test_training_rig.h"
#include "orvik_coordinator_state.h"
#include "orvik_mp_training.h"
#include "orvik_rx_selection.h"
#include "orvik_utils.h"

namespace {

using namespace rig::three_nodes;

// Table whose moving averages encode the entry: ma_L = 100 + k, ma_R = 200 + 2k.
void fill_table(struct trained_mesh_pair *tmp)
{
    for (int k = 0; k < ORVIK_TXCS_ENTRIES; ++k) {
        tmp->txcs[k].pattern_L = k % 4;
        tmp->txcs[k].pattern_R = k / 4;
        tmp->txcs[k].avg_bitrate_ma_L = 100.0f + static_cast<float>(k);
        tmp->txcs[k].avg_bitrate_ma_R = 200.0f + 2.0f * static_cast<float>(k);
    }
}

class RxSelection : public ::testing::Test {
  protected:
    void SetUp() override
    {
        log_init(3);
        fresh_coordinator(&c);
        for (auto [ip, mac] : {std::pair{IP_A, MAC_A}, {IP_B, MAC_B}, {IP_C, MAC_C}})
            ASSERT_TRUE(mesh.add(ip, mac).slave->listening());
    }
    void TearDown() override { release_coordinator(&c); }

    // B is the right end of A-B (A held on 1) and the left end of B-C (C
    // held on 2); both tables at 1000 kbit/s everywhere.
    std::tuple<struct ath *, struct trained_mesh_pair *, struct trained_mesh_pair *> middle_node_of_two_pairs()
    {
        rig::add_ath(&c, IP_A, MAC_A, 1);
        struct ath *b = rig::add_ath(&c, IP_B, MAC_B, 2);
        rig::add_ath(&c, IP_C, MAC_C, 1);
        struct trained_mesh_pair *ab = rig::add_trained_pair(&c, IP_A, MAC_A, IP_B, MAC_B, 1, 0);
        struct trained_mesh_pair *bc = rig::add_trained_pair(&c, IP_B, MAC_B, IP_C, MAC_C, 0, 2);
        for (auto *tmp : {ab, bc})
            for (int k = 0; k < ORVIK_TXCS_ENTRIES; ++k)
                tmp->txcs[k].avg_bitrate_ma_L = tmp->txcs[k].avg_bitrate_ma_R = 1000.0f;
        return {b, ab, bc};
    }

    struct coordinator c {};
    rig::FakeMesh mesh;
};

TEST(RxScore, DeltaAgainstTheBenchEntry)
{
    log_init(2);
    EXPECT_EQ(orvik_get_double_pattern_index(1, 2), 9);
    struct txcs table[ORVIK_TXCS_ENTRIES] = {};
    struct trained_mesh_pair tmp {};
    tmp.txcs = table;
    fill_table(&tmp);
    tmp.tx_pattern_L = 2;
    tmp.tx_pattern_R = 1;
    struct Case {
        int pattern, side;
        float score;
    } cases[] = {
        // Left end: the peer's (right node's) averages, right held on pattern 1.
        {0, 0, (200.0f + 2 * 4) - (200.0f + 2 * 15)},
        {3, 0, (200.0f + 2 * 7) - (200.0f + 2 * 15)},
        // Right end: the left node's averages, left held on pattern 2.
        {0, 1, (100.0f + 2) - (100.0f + 15)},
        {3, 1, (100.0f + 14) - (100.0f + 15)},
    };
    for (const Case &tc : cases)
        EXPECT_FLOAT_EQ(orvik_compute_rx_score(&tmp, tc.pattern, tc.side), tc.score)
            << "pattern " << tc.pattern << " side " << tc.side;
    // The bench itself always scores 0.
    tmp.tx_pattern_R = 3;
    EXPECT_FLOAT_EQ(orvik_compute_rx_score(&tmp, 3, 0), 0.0f);
}

TEST_F(RxSelection, SingleNeighbourReceivesWithItsTransmitPattern)
{
    // A is the left end of A-B, B the right end; both have one neighbour.
    struct ath *a = rig::add_ath(&c, IP_A, MAC_A, 1);
    struct ath *b = rig::add_ath(&c, IP_B, MAC_B, 1);
    struct trained_mesh_pair *ab = rig::add_trained_pair(&c, IP_A, MAC_A, IP_B, MAC_B, 2, 1);
    fill_table(ab);
    orvik_compute_rx_antennas(&c, command);
    EXPECT_EQ(mesh.frames(IP_A), std::vector<std::string>{"2,2,127.0.0.1 aa:bb:cc:00:00:02\n"});
    EXPECT_EQ(mesh.frames(IP_B), std::vector<std::string>{"2,1,127.0.0.1 aa:bb:cc:00:00:01\n"});
    EXPECT_EQ(a->rx_pattern, 2);
    EXPECT_EQ(b->rx_pattern, 1);
}

TEST_F(RxSelection, MultiNeighbourNodeSumsItsPairsAndSendsTheBestTotal)
{
    // B is the right end of A-B and the left end of B-C.
    auto [b, ab, bc] = middle_node_of_two_pairs();
    // In A-B (B right, A held on 1) entry 1 + 4p is B's pattern p, read from ma_L.
    ab->txcs[1 + 4 * 1].avg_bitrate_ma_L = 1300.0f; // p1: +300
    ab->txcs[1 + 4 * 2].avg_bitrate_ma_L = 1250.0f; // p2: +250
    // In B-C (B left, C held on 2) entry p + 8 is B's pattern p, read from ma_R.
    bc->txcs[2 + 8].avg_bitrate_ma_R = 1100.0f; // p2: +100
    bc->txcs[1 + 8].avg_bitrate_ma_R = 900.0f;  // p1: -100
    StdoutCapture capture;
    orvik_compute_rx_antennas(&c, command);
    std::string log = capture.finish();

    EXPECT_FLOAT_EQ(b->rx_score[0], 0.0f);
    EXPECT_FLOAT_EQ(b->rx_score[1], 200.0f);
    EXPECT_FLOAT_EQ(b->rx_score[2], 350.0f);
    EXPECT_FLOAT_EQ(b->rx_score[3], 0.0f);
    EXPECT_EQ(mesh.frames(IP_B), std::vector<std::string>{"11,2,127.0.0.1 00:00:00:00:00:00\n"});
    EXPECT_EQ(b->rx_pattern, 2);
    EXPECT_NE(log.find("orvik-coord: 127.0.0.3 set rx antenna 2\n"), std::string::npos) << log;
}

TEST_F(RxSelection, AReceivePatternIsJudgedOnTheRowItsPeerSendsOn)
{
    // B receives from A (B right end of A-B, A held on 1) and from C (B left
    // end of B-C, C held on 2). On the rows of the peers' chosen patterns
    // pattern 1 leads; every other row (patterns the peers do not send
    // with) says 2. The rows in use decide, with the confirmation on too
    // (its windows' means are in those rows); judging every row is the
    // evaluator's variant, which a hub's far neighbour paid for.
    auto [b, ab, bc] = middle_node_of_two_pairs();
    for (int q = 0; q < ORVIK_PATTERN_COUNT; ++q) {
        ab->txcs[q + 4 * 2].avg_bitrate_ma_L = 1200.0f; // B on 2, A on q
        bc->txcs[2 + 4 * q].avg_bitrate_ma_R = 1200.0f; // B on 2, C on q
    }
    ab->txcs[1 + 4 * 1].avg_bitrate_ma_L = 1300.0f; // the chosen rows: 1 ahead
    ab->txcs[1 + 4 * 2].avg_bitrate_ma_L = 1100.0f;
    bc->txcs[1 + 4 * 2].avg_bitrate_ma_R = 1300.0f;
    bc->txcs[2 + 4 * 2].avg_bitrate_ma_R = 1100.0f;
    struct Case {
        int32_t windows;
        bool every_row;
        int32_t chosen;
        std::string frame;
    } cases[] = {
        {0, false, 1, "11,1,127.0.0.1 00:00:00:00:00:00\n"},
        {4, false, 1, "11,1,127.0.0.1 00:00:00:00:00:00\n"},
        {4, true, 2, "11,2,127.0.0.1 00:00:00:00:00:00\n"}, // every row, the chosen one twice
        {0, true, 1, "11,1,127.0.0.1 00:00:00:00:00:00\n"}, // the variant needs the confirmation on
    };
    for (const Case &tc : cases) {
        orvik_set_confirm_windows(tc.windows);
        orvik_confirm_receive_all_rows = tc.every_row;
        mesh.clear_frames();
        orvik_compute_rx_antennas(&c, command);
        EXPECT_EQ(b->rx_pattern, tc.chosen) << tc.windows << " windows, every row " << tc.every_row;
        EXPECT_EQ(mesh.frames(IP_B), std::vector<std::string>{tc.frame}) << tc.windows << " windows";
    }
    orvik_confirm_receive_all_rows = false;
    orvik_set_confirm_windows(0);
}

TEST_F(RxSelection, EqualTotalsChoosePatternZeroAndNonMeshNodesAreLeftAlone)
{
    // B has two neighbours but no trained pair: all four totals stay 0.
    struct ath *b = rig::add_ath(&c, IP_B, MAC_B, 2);
    // C is not a mesh node: reset, skipped, no command.
    struct ath *other = rig::add_ath(&c, IP_C, MAC_C, 1, false);
    other->rx_pattern = 2;
    orvik_compute_rx_antennas(&c, command);
    EXPECT_EQ(mesh.frames(IP_B), std::vector<std::string>{"11,0,127.0.0.1 00:00:00:00:00:00\n"});
    EXPECT_EQ(b->rx_pattern, 0);
    EXPECT_TRUE(mesh.frames(IP_C).empty());
    EXPECT_EQ(other->rx_pattern, -1);
}

TEST_F(RxSelection, PairWithAnOutOfRangeReportedPatternAddsNoScore)
{
    // B (two neighbours) is the right end of A-B, whose left node reported
    // pattern 7 during training, and the left end of B-C.
    struct ath *b = rig::add_ath(&c, IP_B, MAC_B, 2);
    struct trained_mesh_pair *ab = rig::add_trained_pair(&c, IP_A, MAC_A, IP_B, MAC_B, 7, 0);
    struct trained_mesh_pair *bc = rig::add_trained_pair(&c, IP_B, MAC_B, IP_C, MAC_C, 0, 0);
    fill_table(ab);
    fill_table(bc);
    StdoutCapture capture;
    orvik_compute_rx_antennas(&c, command);
    std::string log = capture.finish();
    // Only B-C counts: B left, C held on 0, entry p read from ma_R: 2p - 30.
    for (int p = 0; p < 4; ++p)
        EXPECT_FLOAT_EQ(b->rx_score[p], 2.0f * static_cast<float>(p) - 30.0f) << p;
    EXPECT_NE(log.find("Pattern index 7 out of range in mesh_pair: aa:bb:cc:00:00:01-aa:bb:cc:00:00:02"),
              std::string::npos)
        << log;
    EXPECT_EQ(mesh.frames(IP_B), std::vector<std::string>{"11,3,127.0.0.1 00:00:00:00:00:00\n"});

    // Asked directly, the score of such a pair is 0 and no entry is read.
    StdoutCapture direct;
    EXPECT_FLOAT_EQ(orvik_compute_rx_score(ab, 1, 1), 0.0f);
    EXPECT_FLOAT_EQ(orvik_compute_rx_score(bc, -1, 0), 0.0f);
    EXPECT_EQ(count_occurrences(direct.finish(), "out of range"), 2);
}

TEST(RxCfun, MissingArgumentsAddNothing)
{
    log_init(2);
    struct ath a {};
    struct trained_mesh_pair bare {};
    StdoutCapture capture;
    EXPECT_EQ(orvik_compute_rx_cfun(nullptr, &a, 0), -1);
    EXPECT_EQ(orvik_compute_rx_cfun(&bare, &a, 0), -1);
    struct txcs table[ORVIK_TXCS_ENTRIES] = {};
    bare.txcs = table;
    EXPECT_EQ(orvik_compute_rx_cfun(&bare, nullptr, 0), -1);
    std::string log = capture.finish();
    EXPECT_NE(log.find("NULL pointer exception for Mesh Pair\n"), std::string::npos);
    EXPECT_NE(log.find("NULL pointer exception for Mesh Pair TXCS\n"), std::string::npos);
    EXPECT_NE(log.find("NULL pointer exception for ATH\n"), std::string::npos);
}

} // namespace
