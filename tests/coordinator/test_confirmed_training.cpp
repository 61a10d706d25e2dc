// The confirmed training: the extra windows after a pair's sweep as the
// nodes received them, the choice from every window, and the hysteresis of
// a retrained pair; with the arithmetic behind them on hand-made windows.
#include <gtest/gtest.h>
#include <map>

#include "capture.h"
#include "orvik_mp_training.h"
#include "orvik_window_choice.h"
#include "test_training_rig.h"

namespace {

constexpr const char *IP_L = "127.0.0.2";
constexpr const char *IP_R = "127.0.0.3";
constexpr const char *MAC_L = "aa:bb:cc:00:00:01";
constexpr const char *MAC_R = "aa:bb:cc:00:00:02";

int index_of(int left, int right)
{
    return left + 4 * right;
}

// ---- Arithmetic ------------------------------------------------------------

struct txcs sweep_entry(int k, float sum)
{
    struct txcs e {};
    e.pattern_L = k % 4;
    e.pattern_R = k / 4;
    e.avg_bitrate_ma_L = sum / 2;
    e.avg_bitrate_ma_R = sum / 2;
    return e;
}

TEST(WindowChoice, FinalistsAreTheLeadersWithTheHeldCombinationInTheLastPlace)
{
    struct txcs table[ORVIK_TXCS_ENTRIES];
    for (int k = 0; k < ORVIK_TXCS_ENTRIES; ++k)
        table[k] = sweep_entry(k, 100.0f + k);
    table[3] = sweep_entry(3, 500.0f);
    table[9] = sweep_entry(9, 500.0f); // tie with 3: the lower index leads
    table[12] = sweep_entry(12, 400.0f);
    struct Case {
        int finalists;
        int held;
        std::vector<int32_t> expected;
    };
    for (const Case &t : std::vector<Case>{{1, -1, {3}},
                                           {3, -1, {3, 9, 12}},
                                           {3, 12, {3, 9, 12}}, // already among them
                                           {3, 0, {3, 9, 0}},
                                           {2, 15, {3, 15}},
                                           {40, -1, {}}}) {
        int32_t out[ORVIK_TXCS_ENTRIES] = {};
        const int count = orvik_rank_finalists(table, t.finalists, t.held, out);
        if (t.finalists > ORVIK_TXCS_ENTRIES) {
            EXPECT_EQ(count, ORVIK_TXCS_ENTRIES); // every combination, best first
            EXPECT_EQ(out[0], 3);
            EXPECT_EQ(out[ORVIK_TXCS_ENTRIES - 1], 0);
            continue;
        }
        EXPECT_EQ(std::vector<int32_t>(out, out + count), t.expected) << t.finalists << " held " << t.held;
    }
}

TEST(WindowChoice, AReceiveRowAddsTheTwoCombinationsThatServeThatEndsReceptionBest)
{
    struct txcs table[ORVIK_TXCS_ENTRIES] = {};
    for (int k = 0; k < ORVIK_TXCS_ENTRIES; ++k)
        table[k] = sweep_entry(k, 100.0f);
    // Leader 1-2 (index 9). The left end receives what the right end sends
    // (the right end's rate); its row is p-2: best 3-2, then 0-2.
    table[index_of(3, 2)].avg_bitrate_ma_R = 900.0f;
    table[index_of(0, 2)].avg_bitrate_ma_R = 800.0f;
    table[index_of(2, 2)].avg_bitrate_ma_L = 5000.0f; // the other direction does not count
    // The right end's row is 1-p, by the left end's rate: best 1-0, then 1-2 (the leader).
    table[index_of(1, 0)].avg_bitrate_ma_L = 700.0f;
    table[index_of(1, 2)].avg_bitrate_ma_L = 600.0f;
    int32_t out[ORVIK_TXCS_ENTRIES] = {index_of(1, 2), index_of(3, 2)};
    int count = orvik_add_receive_row(table, index_of(1, 2), true, out, 2);
    EXPECT_EQ(std::vector<int32_t>(out, out + count), (std::vector<int32_t>{9, 11, 8}));
    count = orvik_add_receive_row(table, index_of(1, 2), false, out, count);
    EXPECT_EQ(std::vector<int32_t>(out, out + count), (std::vector<int32_t>{9, 11, 8, 1}));
}

TEST(WindowChoice, ExtraWindowsGoForwardThenBackward)
{
    std::vector<int> order;
    for (int w = 0; w < 8; ++w)
        order.push_back(orvik_confirmation_slot(w, 3));
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 2, 1, 0, 0, 1}));
    EXPECT_EQ(orvik_confirmation_slot(5, 1), 0);
}

// Windows given as two-way sums (split evenly over the directions).
orvik_pair_windows windows_of(const std::map<int, std::vector<float>> &sums)
{
    orvik_pair_windows w{};
    for (int k = 0; k < ORVIK_TXCS_ENTRIES; ++k)
        orvik_add_window(&w, k, 10.0f, 10.0f);
    for (const auto &[k, values] : sums) {
        w.combination[k].count = 0;
        for (float v : values)
            orvik_add_window(&w, k, v / 2, v / 2);
    }
    return w;
}

TEST(WindowChoice, TheBestMeanWinsUnlessItDoesNotBeatTheHeldCombinationByTheMeasuredMargin)
{
    struct Case {
        const char *what;
        std::map<int, std::vector<float>> sums;
        int held;
        int expected;
    };
    const std::vector<Case> cases{
        {"a lucky sweep window loses to the steady mean", {{5, {900, 300, 300}}, {6, {520, 500, 510}}}, -1, 6},
        {"nothing held: the best mean", {{5, {600, 610}}, {6, {590, 600}}}, -1, 5},
        // Spread of a window about 7: margin ~7 for two windows each.
        {"held within the margin stays", {{5, {600, 610}}, {6, {598, 606}}}, 6, 6},
        {"a clear winner replaces the held one", {{5, {700, 710}}, {6, {598, 606}}}, 6, 5},
        // Without a repeated window no margin is measured: the best mean wins.
        {"no repeats, no margin", {{5, {601}}, {6, {600}}}, 6, 5},
        {"held is the best", {{5, {600, 610}}, {6, {700, 706}}}, 6, 6},
    };
    for (const Case &t : cases) {
        orvik_pair_windows w = windows_of(t.sums);
        double margin = -1;
        EXPECT_EQ(orvik_confirmed_choice(w, t.held, &margin), t.expected) << t.what;
        EXPECT_GE(margin, 0.0) << t.what;
    }
    EXPECT_LT(orvik_pooled_window_spread(windows_of({{5, {601}}})), 0.0);
    const double spread = orvik_pooled_window_spread(windows_of({{5, {100, 110}}, {6, {200, 210}}}));
    EXPECT_NEAR(spread, 7.0711, 1e-3);
}

TEST(WindowChoice, HeldChoicesAreRecalledByPairAndTheOldestIsForgottenFirst)
{
    orvik_forget_choices();
    int32_t l = -1, r = -1;
    EXPECT_FALSE(orvik_recall_choice("x-y", &l, &r));
    orvik_remember_choice("x-y", 1, 2);
    orvik_remember_choice("x-y", 2, 0);
    ASSERT_TRUE(orvik_recall_choice("x-y", &l, &r));
    EXPECT_EQ(l, 2);
    EXPECT_EQ(r, 0);
    for (int i = 0; i < 200; ++i)
        orvik_remember_choice(("pair-" + std::to_string(i)).c_str(), i % 4, 0);
    EXPECT_FALSE(orvik_recall_choice("x-y", &l, &r));
    EXPECT_TRUE(orvik_recall_choice("pair-199", &l, &r));
    EXPECT_EQ(l, 3);
    orvik_forget_choices();
}

// ---- Against fake nodes -------------------------------------------------------

class ConfirmedTraining : public ::testing::Test {
  protected:
    void SetUp() override
    {
        log_init(3);
        fresh_coordinator(&c);
        orvik_forget_choices();
        // Two finalists keep the expected orders short; the count is a
        // parameter of the same code.
        orvik_confirm_finalists = 2;
    }
    void TearDown() override
    {
        orvik_confirm_finalists = ORVIK_CONFIRM_FINALISTS;
        orvik_set_confirm_windows(0);
        orvik_forget_choices();
        release_coordinator(&c);
    }

    // Both nodes report half of the two-way sum `rate(left, right, window)`,
    // `window` counting the measurements of that combination from 0; a
    // negative rate stands for a window the left node reports nothing for.
    void start_nodes(std::function<int(int, int, int)> rate)
    {
        mesh = std::make_unique<rig::FakeMesh>([this, rate](const std::string &mac, int own, int peer) {
            const int left = mac == MAC_L ? own : peer;
            const int right = mac == MAC_L ? peer : own;
            const int k = index_of(left, right);
            const int window = mac == MAC_L ? windows_seen[k]++ : windows_seen[k] - 1;
            const int sum = rate(left, right, window);
            return rig::Statistics{own, 1000, (sum < 0 ? -sum : sum) / 2, sum < 0 && mac == MAC_L};
        });
        ASSERT_TRUE(mesh->add(IP_L, MAC_L).slave->listening());
        ASSERT_TRUE(mesh->add(IP_R, MAC_R).slave->listening());
    }

    // One training of a fresh pair; returns the log, the pair's table in `table`.
    std::string train(int extra_windows, std::vector<struct txcs> *table = nullptr)
    {
        windows_seen.clear();
        mesh->clear_frames();
        orvik_set_confirm_windows(extra_windows);
        struct mesh_pair *mp = rig::add_mesh_pair(&c, IP_L, MAC_L, IP_R, MAC_R);
        rig::WaitRecorder waits;
        rig::WaitRecorder::on_call = [this](uint32_t) { mesh->note("wait"); };
        StdoutCapture capture;
        orvik_mp_training(mp, command);
        std::string log = capture.finish();
        if (table != nullptr)
            table->assign(mp->txcs, mp->txcs + ORVIK_TXCS_ENTRIES);
        orvik_trained_mesh_pair_add(&c, mp);
        struct trained_mesh_pair *tmp =
            SA_LIST_ENTRY(c.trained_mesh_pair_list.next, struct trained_mesh_pair, list);
        orvik_compute_best_mp_training(tmp);
        chosen = {tmp->tx_pattern_L, tmp->tx_pattern_R};
        return log;
    }

    // The set-pattern frames of the left node, in order: "pattern/fallback".
    std::vector<std::string> left_patterns()
    {
        std::vector<std::string> out;
        for (const std::string &f : mesh->frames(IP_L)) {
            int pattern = -1, enable = 0, seconds = 0, micro = 0, fallback = -1;
            if (std::sscanf(f.c_str(), "2,%d,%d.%d.%d.%d", &pattern, &enable, &seconds, &micro, &fallback) == 5)
                out.push_back(std::to_string(pattern) + "/" + std::to_string(fallback));
        }
        return out;
    }

    struct coordinator c {};
    std::unique_ptr<rig::FakeMesh> mesh;
    std::map<int, int> windows_seen;
    std::pair<int, int> chosen{-1, -1};
};

// Combination 2-1 has one lucky sweep window; 1-1 is steadily the best.
int lucky_sweep(int left, int right, int window)
{
    if (left == 2 && right == 1)
        return window == 0 ? 2000 : 600;
    if (left == 1 && right == 1)
        return 1400;
    return 200 + 10 * index_of(left, right);
}

TEST_F(ConfirmedTraining, ExtraWindowsAreOrdinaryMeasurementsOfTheLeadersAndUndoALuckySweepWindow)
{
    start_nodes(lucky_sweep);
    std::vector<struct txcs> table;
    const std::string log = train(4, &table);

    // 16 + 4 measurements, each the full exchange on both nodes.
    for (const char *ip : {IP_L, IP_R}) {
        std::map<char, int> codes;
        for (const std::string &f : mesh->frames(ip))
            codes[f[0]]++;
        EXPECT_EQ(codes['2'], 20) << ip;
        EXPECT_EQ(codes['4'], 20) << ip;
        EXPECT_EQ(codes['8'], 20) << ip;
        EXPECT_EQ(codes['5'], 20) << ip;
    }
    int windows = 0;
    for (const std::string &entry : mesh->journal())
        windows += entry == "wait" ? 1 : 0;
    EXPECT_EQ(windows, 20);

    // The extra windows: 2-1 (the sweep's leader), 1-1, 1-1, 2-1; each set
    // pattern's fallback points at the best combination on the windows so
    // far (2-1 until its second window brought its mean below 1-1's).
    const std::vector<std::string> patterns = left_patterns();
    ASSERT_EQ(patterns.size(), 20u);
    EXPECT_EQ(std::vector<std::string>(patterns.begin() + 16, patterns.end()),
              (std::vector<std::string>{"2/2", "1/1", "1/1", "2/1"}));

    EXPECT_EQ(chosen, std::make_pair(1, 1));
    // The table holds every window's mean: 2-1 (2000 + 600 + 600) / 3.
    EXPECT_NEAR(table[index_of(2, 1)].avg_bitrate_ma_L + table[index_of(2, 1)].avg_bitrate_ma_R, 3200.0 / 3, 1.0);
    EXPECT_NEAR(table[index_of(1, 1)].avg_bitrate_ma_L + table[index_of(1, 1)].avg_bitrate_ma_R, 1400.0, 1.0);
    EXPECT_NE(log.find(" - Confirmation window 4 of 4: left-pattern: 2 - right-pattern: 1 - window: 600 - mean of 3: "
                       "1067\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Confirmed choice: 1-1\n"), std::string::npos);
    EXPECT_NE(log.find("  5, aa:bb:cc:00:00:01, 0x1,     1 Mbps, aa:bb:cc:00:00:02, 0x1,     1 Mbps *\n"),
              std::string::npos)
        << log;
}

TEST_F(ConfirmedTraining, WithoutExtraWindowsTheSweepAloneDecides)
{
    start_nodes(lucky_sweep);
    train(0);
    EXPECT_EQ(left_patterns().size(), 16u);
    EXPECT_EQ(chosen, std::make_pair(2, 1));
}

TEST_F(ConfirmedTraining, AWindowWithoutStatisticsIsLeftOutOfTheMean)
{
    // 1-1's first confirmation window gets no statistics from the left node.
    start_nodes([](int left, int right, int window) { return window == 1 && left == 1 && right == 1 ? -1400
                                                                                                   : lucky_sweep(left, right, window); });
    std::vector<struct txcs> table;
    const std::string log = train(4, &table);
    EXPECT_NE(log.find(" - Confirmation window 2 of 4: left-pattern: 1 - right-pattern: 1 - incomplete, not used\n"),
              std::string::npos)
        << log;
    // 1-1's mean is its two complete windows, not pulled towards 700.
    EXPECT_NEAR(table[index_of(1, 1)].avg_bitrate_ma_L + table[index_of(1, 1)].avg_bitrate_ma_R, 1400.0, 1.0);
    EXPECT_NE(log.find(" - Confirmation window 3 of 4: left-pattern: 1 - right-pattern: 1 - window: 1400 - mean of 2: "
                       "1400\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(chosen, std::make_pair(1, 1));
}

TEST_F(ConfirmedTraining, APairSweptWithTheSettingOffHoldsTheSweepsChoice)
{
    // A confirmed training leaves 1-1 held; a sweep with the setting off
    // chooses 2-1. Turned on again, the choices of the trained pairs (as
    // after a topology change) keep 2-1 and compare against it.
    start_nodes(lucky_sweep);
    train(4);
    ASSERT_EQ(chosen, std::make_pair(1, 1));
    release_coordinator(&c);
    fresh_coordinator(&c);
    train(0);
    ASSERT_EQ(chosen, std::make_pair(2, 1));
    orvik_set_confirm_windows(4);
    struct trained_mesh_pair *tmp = SA_LIST_ENTRY(c.trained_mesh_pair_list.next, struct trained_mesh_pair, list);
    orvik_compute_best_mp_training(tmp);
    EXPECT_EQ(std::make_pair(tmp->tx_pattern_L, tmp->tx_pattern_R), std::make_pair(2, 1));
    const std::string log = train(4);
    EXPECT_NE(log.find("(held 2-1, margin "), std::string::npos) << log;
}

// Two near-equal combinations: windows wobble by 8 either way and `tilt`
// puts one of them 3 ahead on average.
int tilt = 1;
int near_equal(int left, int right, int window)
{
    const int wobble = (window % 2 == 0) ? 8 : -8;
    if (left == 0 && right == 2)
        return 1000 + 3 * tilt + wobble;
    if (left == 3 && right == 1)
        return 1000 - 3 * tilt - wobble;
    return 300;
}

TEST_F(ConfirmedTraining, ARetrainedPairKeepsItsCombinationUnlessTheNewWinnerBeatsItByTheMargin)
{
    start_nodes(near_equal);
    tilt = 1;
    train(4);
    ASSERT_EQ(chosen, std::make_pair(0, 2));
    // The other one is now ahead, by less than the windows wobble: kept,
    // night after night.
    tilt = -1;
    for (int round = 0; round < 3; ++round) {
        release_coordinator(&c);
        fresh_coordinator(&c);
        const std::string log = train(4);
        EXPECT_EQ(chosen, std::make_pair(0, 2)) << log;
        EXPECT_NE(log.find("Confirmed choice: 0-2 (held 0-2, margin "), std::string::npos) << log;
    }
    // Nothing held: the same windows choose the other one.
    orvik_forget_choices();
    release_coordinator(&c);
    fresh_coordinator(&c);
    train(4);
    EXPECT_EQ(chosen, std::make_pair(3, 1));
    // A clear winner replaces a held combination.
    release_coordinator(&c);
    fresh_coordinator(&c);
    start_nodes([](int left, int right, int) { return left == 2 && right == 2 ? 3000 : 500; });
    train(4);
    EXPECT_EQ(chosen, std::make_pair(2, 2));
}

} // namespace
