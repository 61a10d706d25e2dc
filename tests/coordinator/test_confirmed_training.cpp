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

TEST(WindowChoice, AReceiveRowHoldsThePeersPatternAndVariesTheEnds)
{
    struct Case {
        int chosen;
        bool left_end;
        std::vector<int32_t> expected;
    };
    for (const Case &t : std::vector<Case>{{index_of(1, 2), true, {8, 9, 10, 11}},    // p-2
                                           {index_of(1, 2), false, {1, 5, 9, 13}},    // 1-p
                                           {index_of(3, 0), false, {3, 7, 11, 15}}}) {
        int32_t out[ORVIK_PATTERN_COUNT] = {};
        const int count = orvik_receive_row(t.chosen, t.left_end, out);
        EXPECT_EQ(std::vector<int32_t>(out, out + count), t.expected) << t.chosen << " " << t.left_end;
    }
    int32_t out[ORVIK_PATTERN_COUNT] = {};
    EXPECT_EQ(orvik_receive_row(16, true, out), 0);
}

// A sweep table whose windows report `sum` two ways and whose exponential
// averages stand `drift_L` and `drift_R` above the moving averages.
struct txcs drifting_entry(int k, float sum, float drift_L, float drift_R)
{
    struct txcs e = sweep_entry(k, sum);
    e.avg_bitrate_L = e.avg_bitrate_ma_L + drift_L;
    e.avg_bitrate_R = e.avg_bitrate_ma_R + drift_R;
    return e;
}

TEST(WindowChoice, TheSweepsSpreadIsTheWindowsDriftAndZeroOnAStillLink)
{
    struct txcs table[ORVIK_TXCS_ENTRIES];
    for (int k = 0; k < ORVIK_TXCS_ENTRIES; ++k)
        table[k] = drifting_entry(k, 100.0f * k, 0.0f, 0.0f);
    for (int measure : {ORVIK_MEASURE_SUM, ORVIK_MEASURE_L, ORVIK_MEASURE_R})
        EXPECT_EQ(orvik_sweep_window_spread(table, measure, 2.0), 0.0) << measure;
    // Drifts of +30/-10 and -30/+10 alternate: root mean square 30 one way,
    // 10 the other, 20 for the sum.
    for (int k = 0; k < ORVIK_TXCS_ENTRIES; ++k)
        table[k] = k % 2 == 0 ? drifting_entry(k, 500.0f, 30.0f, -10.0f) : drifting_entry(k, 500.0f, -30.0f, 10.0f);
    EXPECT_NEAR(orvik_sweep_window_spread(table, ORVIK_MEASURE_L, 2.0), 60.0, 1e-6);
    EXPECT_NEAR(orvik_sweep_window_spread(table, ORVIK_MEASURE_R, 2.0), 20.0, 1e-6);
    EXPECT_NEAR(orvik_sweep_window_spread(table, ORVIK_MEASURE_SUM, 3.0), 60.0, 1e-6);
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

TEST(WindowChoice, ACombinationStaysInDoubtUntilTheBestIsAheadByTheDoubtInStandardErrors)
{
    struct Case {
        const char *what;
        std::map<int, std::vector<float>> sums;
        std::vector<int32_t> candidates;
        double spread;
        std::vector<int32_t> expected;
    };
    // Doubt 2.5: one window each and spread 100 puts the line at 2.5 x 141.4 = 354.
    const std::vector<Case> cases{
        {"a still link: nothing is in doubt beside the best", {{1, {900}}, {2, {899}}}, {1, 2}, 0.0, {1}},
        {"within the line", {{1, {900}}, {2, {560}}, {3, {540}}}, {1, 2, 3}, 100.0, {1, 2}},
        {"the best by mean comes first, whatever the order", {{1, {700}}, {2, {900}}}, {1, 2}, 100.0, {2, 1}},
        // Four windows against one: the line is 2.5 x 100 x 1.118 = 280.
        {"more windows, a narrower line", {{1, {900, 900, 900, 900}}, {2, {600}}}, {1, 2}, 100.0, {1}},
        {"an index outside the table is ignored", {{1, {900}}}, {1, 40, -1}, 100.0, {1}},
    };
    for (const Case &t : cases) {
        const orvik_pair_windows w = windows_of(t.sums);
        int32_t out[ORVIK_TXCS_ENTRIES] = {};
        const int count = orvik_in_doubt(w, t.candidates.data(), static_cast<int>(t.candidates.size()),
                                         ORVIK_MEASURE_SUM, t.spread, 2.5, 0.0, out);
        EXPECT_EQ(std::vector<int32_t>(out, out + count), t.expected) << t.what;
    }
    // An indifference of 10 % of the best (90 at 900) narrows the line by
    // as much: 560 (340 behind, line 354) is out, 880 stays.
    const orvik_pair_windows close = windows_of({{1, {900}}, {2, {560}}, {3, {880}}});
    const int32_t three[] = {1, 2, 3};
    int32_t kept[ORVIK_TXCS_ENTRIES] = {};
    const int count = orvik_in_doubt(close, three, 3, ORVIK_MEASURE_SUM, 100.0, 2.5, 0.1, kept);
    EXPECT_EQ(std::vector<int32_t>(kept, kept + count), (std::vector<int32_t>{1, 3}));
    // One direction alone: the left end's reports decide.
    orvik_pair_windows w{};
    orvik_add_window(&w, 4, 100.0f, 900.0f);
    orvik_add_window(&w, 5, 800.0f, 100.0f);
    const int32_t both[] = {4, 5};
    int32_t out[ORVIK_TXCS_ENTRIES] = {};
    ASSERT_EQ(orvik_in_doubt(w, both, 2, ORVIK_MEASURE_L, 10.0, 2.5, 0.0, out), 1);
    EXPECT_EQ(out[0], 5);
    ASSERT_EQ(orvik_in_doubt(w, both, 2, ORVIK_MEASURE_R, 10.0, 2.5, 0.0, out), 1);
    EXPECT_EQ(out[0], 4);
}

TEST(WindowChoice, TheNextWindowGoesToTheCandidateWithTheFewest)
{
    const orvik_pair_windows w = windows_of({{1, {900, 900}}, {2, {800}}, {3, {700}}, {4, {600, 600, 600}}});
    const std::vector<std::pair<std::vector<int32_t>, int>> cases{
        {{1, 2, 3}, 2}, {{3, 2, 1}, 3}, {{4, 1}, 1}, {{4}, 4}, {{}, -1}};
    for (const auto &[candidates, expected] : cases)
        EXPECT_EQ(orvik_next_window(w, candidates.data(), static_cast<int>(candidates.size())), expected);
    // Filling up in turn spreads each combination's windows apart.
    orvik_pair_windows turn = windows_of({{1, {900}}, {2, {800}}, {3, {700}}});
    const int32_t three[] = {1, 2, 3};
    std::vector<int> order;
    for (int i = 0; i < 6; ++i) {
        const int k = orvik_next_window(turn, three, 3);
        order.push_back(k);
        orvik_add_window(&turn, k, 400.0f, 400.0f);
    }
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 1, 2, 3}));
}

TEST(WindowChoice, OnlyACombinationMeasuredAgainWinsAndAHeldOneStaysWithinTheMeasuredMargin)
{
    struct Case {
        const char *what;
        std::map<int, std::vector<float>> sums;
        int held;
        int expected;
        double margin;
        double indifference = 1.0; // the margin's cap as a share of the best mean
    };
    // Window spread about 6.4 wherever the windows below repeat twice.
    const std::vector<Case> cases{
        {"a lucky single window cannot win", {{5, {900}}, {6, {520, 500}}}, -1, 6, 0.0},
        {"a lucky sweep window loses to the steady mean", {{5, {900, 300, 300}}, {6, {520, 500, 510}}}, -1, 6, 0.0},
        {"nothing held: the best mean", {{5, {600, 610}}, {6, {590, 600}}}, -1, 5, 0.0},
        {"held within the margin stays", {{5, {600, 610}}, {6, {598, 606}}}, 6, 6, 6.4031},
        {"a clear winner replaces the held one", {{5, {700, 710}}, {6, {598, 606}}}, 6, 5, 6.4031},
        {"held is the best", {{5, {600, 610}}, {6, {700, 706}}}, 6, 6, 0.0},
        {"a held one not measured again is let go", {{5, {600, 610}}, {6, {598}}}, 6, 5, 0.0},
        {"nothing measured again: the fallback", {{5, {600}}, {6, {598}}}, 6, 9, 0.0},
        // A wide spread would keep a held one 20 behind; the margin stops at
        // 1 % of the best (6.2), so a link that changed lets go.
        {"the margin is capped", {{5, {600, 640}}, {6, {580, 620}}}, 6, 5, 6.2, 0.01},
        {"uncapped it holds", {{5, {600, 640}}, {6, {580, 620}}}, 6, 6, 28.2843},
    };
    for (const Case &t : cases) {
        const orvik_pair_windows w = windows_of(t.sums);
        double margin = -1;
        EXPECT_EQ(orvik_confirmed_choice(w, t.held, 9, t.indifference, &margin), t.expected) << t.what;
        EXPECT_NEAR(margin, t.margin, 1e-3) << t.what;
    }
    EXPECT_LT(orvik_pooled_window_spread(windows_of({{5, {601}}})), 0.0);
    int degrees = 0;
    EXPECT_NEAR(orvik_pooled_spread(windows_of({{5, {100, 110}}, {6, {200, 210}}}), ORVIK_MEASURE_SUM, &degrees),
                7.0711, 1e-3);
    EXPECT_EQ(degrees, 2);
    // The spread judged by: the sweep's until repeats give two degrees of freedom.
    EXPECT_NEAR(orvik_judged_spread(windows_of({{5, {100, 110}}}), ORVIK_MEASURE_SUM, 50.0), 50.0, 1e-9);
    EXPECT_NEAR(orvik_judged_spread(windows_of({{5, {100, 300}}}), ORVIK_MEASURE_SUM, 50.0), 141.42, 1e-2);
    EXPECT_NEAR(orvik_judged_spread(windows_of({{5, {100, 110}}, {6, {200, 210}}}), ORVIK_MEASURE_SUM, 50.0), 7.0711,
                1e-3);
}

TEST(WindowChoice, HeldChoicesLastWhileTheirPairsAreTrainedAndOnlyASettledTrainingIsHeld)
{
    orvik_forget_choices();
    int32_t l = -1, r = -1;
    EXPECT_FALSE(orvik_recall_choice("x-y", &l, &r));
    orvik_remember_choice("x-y", 1, 2, true);
    orvik_remember_choice("x-y", 2, 0, true);
    ASSERT_TRUE(orvik_recall_held("x-y", &l, &r));
    EXPECT_EQ(std::make_pair(l, r), std::make_pair(2, 0));
    // A training cut short: its choice is used, the held one stays.
    orvik_remember_choice("x-y", 3, 3, false);
    ASSERT_TRUE(orvik_recall_choice("x-y", &l, &r));
    EXPECT_EQ(std::make_pair(l, r), std::make_pair(3, 3));
    ASSERT_TRUE(orvik_recall_held("x-y", &l, &r));
    EXPECT_EQ(std::make_pair(l, r), std::make_pair(2, 0));
    orvik_remember_choice("new", 1, 1, false);
    EXPECT_TRUE(orvik_recall_choice("new", &l, &r));
    EXPECT_FALSE(orvik_recall_held("new", &l, &r));

    // Pairs that left the mesh fill the store; 200 pairs trained night
    // after night keep their choices, the departed give way.
    orvik_forget_choices();
    for (int i = 0; i < ORVIK_HELD_CHOICES; ++i)
        orvik_remember_choice(("gone-" + std::to_string(i)).c_str(), 0, 0, true);
    for (int night = 0; night < 3; ++night)
        for (int i = 0; i < 200; ++i) {
            const std::string key = "pair-" + std::to_string(i);
            if (night > 0) {
                ASSERT_TRUE(orvik_recall_held(key.c_str(), &l, &r)) << key << " night " << night;
                EXPECT_EQ(l, i % 4);
            }
            orvik_remember_choice(key.c_str(), i % 4, 0, true);
        }
    int gone_left = 0;
    for (int i = 0; i < ORVIK_HELD_CHOICES; ++i)
        gone_left += orvik_recall_held(("gone-" + std::to_string(i)).c_str(), &l, &r) ? 1 : 0;
    EXPECT_EQ(gone_left, ORVIK_HELD_CHOICES - 200);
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
        // Fixed here, so the cases below do not move when the rule's
        // constants are tuned: doubt 2.5 standard errors, spread twice the
        // drift, indifference 2 % of the best.
        orvik_confirm_doubt = 2.5;
        orvik_confirm_drift_factor = 2.0;
        orvik_confirm_indifference = 0.02;
    }
    void TearDown() override
    {
        orvik_confirm_doubt = ORVIK_CONFIRM_DOUBT;
        orvik_confirm_drift_factor = ORVIK_CONFIRM_DRIFT_FACTOR;
        orvik_confirm_indifference = ORVIK_CONFIRM_INDIFFERENCE;
        orvik_set_confirm_windows(0);
        orvik_forget_choices();
        release_coordinator(&c);
    }

    // Both nodes report half of the two-way sum `rate(left, right, window)`,
    // `window` counting the measurements of that combination from 0; a
    // negative rate stands for a window the left node reports nothing for.
    // Each node's exponential average stands `drift` above its moving
    // average (0: a still link).
    void start_nodes(std::function<int(int, int, int)> rate, int drift = 0)
    {
        mesh = std::make_unique<rig::FakeMesh>([this, rate, drift](const std::string &mac, int own, int peer) {
            const int left = mac == MAC_L ? own : peer;
            const int right = mac == MAC_L ? peer : own;
            const int k = index_of(left, right);
            const int window = mac == MAC_L ? windows_seen[k]++ : windows_seen[k] - 1;
            const int sum = rate(left, right, window);
            const int ma = (sum < 0 ? -sum : sum) / 2;
            return rig::Statistics{own, ma + drift, ma, sum < 0 && mac == MAC_L};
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

    void hold_near_equal();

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

// A drift of 100 per node makes the sweep's spread 2 x 200 = 400: 2-1 and
// 1-1 are 600 apart, within 2.5 x 400 x 1.41 = 1414; the rest are not.
constexpr int FADING = 100;

TEST_F(ConfirmedTraining, WindowsGoToTheCombinationsInDoubtAndUndoALuckySweepWindow)
{
    start_nodes(lucky_sweep, FADING);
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

    // The extra windows: 2-1 (the sweep's leader), then 1-1, then the one
    // with fewer windows, best first on ties: 1-1, 2-1. Each set pattern's
    // fallback points at the best combination measured again so far
    // (the sweep's leader before any).
    const std::vector<std::string> patterns = left_patterns();
    ASSERT_EQ(patterns.size(), 20u);
    EXPECT_EQ(std::vector<std::string>(patterns.begin() + 16, patterns.end()),
              (std::vector<std::string>{"2/2", "1/2", "1/1", "2/1"}));

    EXPECT_EQ(chosen, std::make_pair(1, 1));
    // The table holds every window's mean: 2-1 (2000 + 600 + 600) / 3.
    EXPECT_NEAR(table[index_of(2, 1)].avg_bitrate_ma_L + table[index_of(2, 1)].avg_bitrate_ma_R, 3200.0 / 3, 1.0);
    EXPECT_NEAR(table[index_of(1, 1)].avg_bitrate_ma_L + table[index_of(1, 1)].avg_bitrate_ma_R, 1400.0, 1.0);
    // Combinations clearly behind got no window: their sweep window stands.
    EXPECT_NEAR(table[index_of(3, 3)].avg_bitrate_ma_L + table[index_of(3, 3)].avg_bitrate_ma_R, 350.0, 1.0);
    EXPECT_NE(log.find(" - Confirmation window 4 of 4: left-pattern: 2 - right-pattern: 1 - window: 600 - mean of 3: "
                       "1067\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Confirmed choice: 1-1\n"), std::string::npos);
    EXPECT_NE(log.find("  5, aa:bb:cc:00:00:01, 0x1,     1 Mbps, aa:bb:cc:00:00:02, 0x1,     1 Mbps *\n"),
              std::string::npos)
        << log;
}

TEST_F(ConfirmedTraining, AClearSweepCostsNoWindow)
{
    // A still link (no drift), or a fading one whose leader is far ahead.
    const std::vector<std::pair<int, std::function<int(int, int, int)>>> cases{
        {0, lucky_sweep},
        {FADING, [](int left, int right, int) { return left == 0 && right == 2 ? 3000 : 400; }},
    };
    for (const auto &[drift, rate] : cases) {
        start_nodes(rate, drift);
        const std::string log = train(8);
        EXPECT_EQ(left_patterns().size(), 16u) << drift;
        EXPECT_EQ(log.find(" - Confirmation window "), std::string::npos) << log;
        EXPECT_EQ(chosen, drift == 0 ? std::make_pair(2, 1) : std::make_pair(0, 2));
    }
}

TEST_F(ConfirmedTraining, WithoutExtraWindowsTheSweepAloneDecides)
{
    start_nodes(lucky_sweep, FADING);
    train(0);
    EXPECT_EQ(left_patterns().size(), 16u);
    EXPECT_EQ(chosen, std::make_pair(2, 1));
}

TEST_F(ConfirmedTraining, AWindowWithoutStatisticsIsLeftOutOfTheMean)
{
    // 1-1's first confirmation window gets no statistics from the left node.
    start_nodes([](int left, int right, int window) { return window == 1 && left == 1 && right == 1 ? -1400
                                                                                                   : lucky_sweep(left, right, window); },
                FADING);
    std::vector<struct txcs> table;
    const std::string log = train(4, &table);
    EXPECT_NE(log.find(" - Confirmation window 2 of 4: left-pattern: 1 - right-pattern: 1 - incomplete, not used\n"),
              std::string::npos)
        << log;
    // 1-1's mean is its complete windows, not pulled towards 700.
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
    start_nodes(lucky_sweep, FADING);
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
// puts one of them 3 ahead on average; the rest trail far behind.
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

// A training that leaves the pair holding 0-2, then a fresh coordinator
// (as after a restart of the stage; the held choice stays).
void ConfirmedTraining::hold_near_equal()
{
    start_nodes(near_equal, 10);
    tilt = 1;
    train(4);
    ASSERT_EQ(chosen, std::make_pair(0, 2));
    release_coordinator(&c);
    fresh_coordinator(&c);
}

TEST_F(ConfirmedTraining, CombinationsWithinTheIndifferenceCostNoWindow)
{
    // The sweep finds 0-2 and 3-1 22 apart (1011, 989) on a link that
    // barely drifts (spread 8, a line of 28): in doubt without an
    // indifference, not worth a window with one of 2 % (20 at 1011).
    tilt = 1;
    for (double indifference : {0.0, 0.02}) {
        orvik_confirm_indifference = indifference;
        orvik_forget_choices();
        start_nodes(near_equal, 2);
        const std::string log = train(4);
        EXPECT_EQ(log.find(" - Confirmation window ") == std::string::npos, indifference > 0.0) << log;
        release_coordinator(&c);
        fresh_coordinator(&c);
    }
}

TEST_F(ConfirmedTraining, ARetrainedPairKeepsItsCombinationUnlessTheNewWinnerBeatsItByTheMargin)
{
    start_nodes(near_equal, 10);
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
}

TEST_F(ConfirmedTraining, AHeldCombinationTheSweepPutsClearlyBehindIsLetGo)
{
    // The house changed: 0-2, held, now trails 2-2 far beyond the doubt.
    ASSERT_NO_FATAL_FAILURE(hold_near_equal());
    start_nodes([](int left, int right, int) { return left == 2 && right == 2 ? 3000 : 500; }, 10);
    const std::string log = train(4);
    EXPECT_EQ(chosen, std::make_pair(2, 2));
    EXPECT_EQ(log.find(" - Confirmation window "), std::string::npos) << log;
}

TEST_F(ConfirmedTraining, ATrainingCutShortIsUsedButNotHeld)
{
    // 0-2 is held. The next sweep misses the left node's report for 1-0
    // and finds 2-2 clearly ahead: 2-2 is used, but the pair still holds
    // 0-2, which the training after compares against.
    const char *key = "aa:bb:cc:00:00:01-aa:bb:cc:00:00:02";
    ASSERT_NO_FATAL_FAILURE(hold_near_equal());
    start_nodes([](int left, int right, int) { return left == 1 && right == 0 ? -300 : left == 2 && right == 2 ? 3000
                                                                                                               : 500; },
                10);
    train(4);
    EXPECT_EQ(chosen, std::make_pair(2, 2));
    int32_t l = -1, r = -1;
    ASSERT_TRUE(orvik_recall_held(key, &l, &r));
    EXPECT_EQ(std::make_pair(l, r), std::make_pair(0, 2));
    release_coordinator(&c);
    fresh_coordinator(&c);
    tilt = -1;
    start_nodes(near_equal, 10);
    const std::string log = train(4);
    EXPECT_EQ(chosen, std::make_pair(0, 2));
    EXPECT_NE(log.find("(held 0-2, margin "), std::string::npos) << log;
}

TEST_F(ConfirmedTraining, AnEndWithSeveralNeighboursGetsWindowsOnItsReceiveRowWhenInDoubt)
{
    // The pair's choice 0-2 is clear (3500 two ways against 2450), but the
    // left end hears the right end's pattern 2 almost as well with its
    // pattern 1 (1450) as with 0 (1500): within the doubt of one direction.
    // Only an end with several neighbours, whose receive pattern is chosen
    // apart from its transmit pattern, measures that again.
    for (int neighbours : {1, 2}) {
        orvik_forget_choices();
        mesh = std::make_unique<rig::FakeMesh>([](const std::string &mac, int own, int peer) {
            const bool left_node = mac == MAC_L;
            const int left = left_node ? own : peer;
            const int right = left_node ? peer : own;
            int rate = 150;
            if (right == 2 && left <= 1)
                rate = left_node ? (left == 0 ? 2000 : 1000) : (left == 0 ? 1500 : 1450);
            return rig::Statistics{own, rate + 20, rate};
        });
        ASSERT_TRUE(mesh->add(IP_L, MAC_L).slave->listening());
        ASSERT_TRUE(mesh->add(IP_R, MAC_R).slave->listening());
        orvik_set_confirm_windows(8);
        struct mesh_pair *mp = rig::add_mesh_pair(&c, IP_L, MAC_L, IP_R, MAC_R);
        mp->left_ath = rig::add_ath(&c, IP_L, MAC_L, neighbours);
        rig::WaitRecorder waits;
        StdoutCapture capture;
        orvik_mp_training(mp, command);
        const std::string log = capture.finish();
        const std::vector<std::string> patterns = left_patterns();
        const std::vector<std::string> extra(patterns.begin() + 16, patterns.end());
        if (neighbours == 1) {
            EXPECT_TRUE(extra.empty()) << log;
        } else {
            // 0-2 and 1-2 in turn until the doubt is settled or the windows run out.
            ASSERT_GE(extra.size(), 2u) << log;
            EXPECT_EQ(std::vector<std::string>(extra.begin(), extra.begin() + 2),
                      (std::vector<std::string>{"0/0", "1/0"}));
            for (const std::string &p : extra)
                EXPECT_TRUE(p == "1/0" || p == "0/0") << p;
        }
        EXPECT_NE(log.find("Confirmed choice: 0-2"), std::string::npos) << log;
        release_coordinator(&c);
        fresh_coordinator(&c);
    }
}

} // namespace
