// The JSON state file over trainings: the history of a pair's trainings
// across retrainings and reloads, the table of pairs forgetting the one
// trained longest ago, and a file that is complete and valid after every
// step of a training stage, confirmation windows included.
#include "state_file_checks.h"

namespace {

// ---- History ------------------------------------------------------------------

// One training of `mp` as the stage observes it, its table filled from
// `base`, the trained pairs flushed as a scheduled retraining does and the
// pair added again with the patterns (left, 0) chosen.
void train_and_choose(struct coordinator *c, struct mesh_pair *mp, float base, int left)
{
    orvik_observe_pair_training_start(mp);
    fill_table(mp->txcs, base);
    for (int step = 0; step < ORVIK_TXCS_ENTRIES; ++step) {
        orvik_observe_window(mp, step, false);
        orvik_observe_training_step(mp, step);
    }
    orvik_observe_pair_training_end(mp);
    orvik_flush_trained_mesh_pairs(c);
    struct trained_mesh_pair *tmp = rig::add_trained_pair(c, mp->ip_L, mp->mac_L, mp->ip_R, mp->mac_R, left, 0);
    std::memcpy(tmp->txcs, mp->txcs, ORVIK_TXCS_ENTRIES * sizeof(struct txcs));
    orvik_observe_choices(c);
}

// A pair's trainings and an interface's receive choices outlive the trained
// pairs (flushed at every retraining) and reloads of the settings; the last
// eight of each are kept, oldest first.
TEST_F(StateFile, HistorySpansRetrainingsAndReloadsAndKeepsTheLastEight)
{
    using namespace rig::three_nodes;
    struct ath *a = rig::add_ath(&c, IP_A, MAC_A, 1);
    rig::add_ath(&c, IP_B, MAC_B, 1);
    orvik_observe_discovery(&c);
    struct mesh_pair *mp = rig::add_mesh_pair(&c, IP_A, MAC_A, IP_B, MAC_B, true);
    const std::string conf = files.dir + "/coordinator.conf";
    std::vector<json> expected;
    for (int t = 0; t < ORVIK_HISTORY_LEN + 2; ++t) {
        if (t == 5) {
            std::ofstream(conf) << "root=true\nbroadcast_address=198.18.0.255\ntraining_start_hour=7\n";
            ASSERT_EQ(orvik_config_reload_options(conf.c_str(), &options), 0);
        }
        const float base = 1000.0f * static_cast<float>(t + 1);
        train_and_choose(&c, mp, base, t % 4);
        a->rx_pattern = t % 3;
        orvik_observe_rx_choice(a, false);
        const int index = t % 4;
        expected.push_back(json::array({orvik_observed_pair(mp->key)->trained_at.uptime_ms, index,
                                        static_cast<double>(mp->txcs[index].avg_bitrate_ma_L +
                                                            mp->txcs[index].avg_bitrate_ma_R),
                                        static_cast<double>(mp->txcs[15].avg_bitrate_ma_L +
                                                            mp->txcs[15].avg_bitrate_ma_R)}));
    }
    const json state = written_state();
    EXPECT_EQ(state.at("settings").at("training_hour"), 7);
    expect_state_matches(state, &c, options);
    const json &history = state.at("trained_pairs").at(0).at("history");
    EXPECT_EQ(history, json(std::vector<json>(expected.end() - ORVIK_HISTORY_LEN, expected.end())));
    std::vector<int> chosen;
    for (const json &row : state.at("receive_selection").at(0).at("history"))
        chosen.push_back(row.at(1));
    EXPECT_EQ(chosen, (std::vector<int>{2, 0, 1, 2, 0, 1, 2, 0}));
}

// The pairs observed are bounded: a new pair beyond the table takes the
// place of the pair trained longest ago, however early another was first
// trained, and the file shows the one forgotten without a history.
TEST_F(StateFile, FullPairTableForgetsThePairTrainedLongestAgo)
{
    std::vector<struct mesh_pair *> pairs;
    for (int i = 0; i <= ORVIK_OBSERVED_PAIRS; ++i) {
        const rig::grid::Node l = rig::grid::node(i);
        const rig::grid::Node r = rig::grid::node(i + 130);
        pairs.push_back(rig::add_mesh_pair(&c, l.ip, l.mac, r.ip, r.mac, true));
    }
    auto train = [&](struct mesh_pair *mp) {
        orvik_observe_pair_training_start(mp);
        orvik_observe_pair_training_end(mp);
    };
    for (int i = 0; i < ORVIK_OBSERVED_PAIRS; ++i) {
        train(pairs[i]);
        struct mesh_pair *mp = pairs[i];
        rig::add_trained_pair(&c, mp->ip_L, mp->mac_L, mp->ip_R, mp->mac_R, 3, 3);
    }
    orvik_observe_choices(&c);
    // The first pair trained again: now the second is the one trained longest ago.
    train(pairs[0]);
    orvik_observe_choices(&c);
    train(pairs[ORVIK_OBSERVED_PAIRS]);

    EXPECT_EQ(orvik_observed()->pair_count, ORVIK_OBSERVED_PAIRS);
    EXPECT_EQ(orvik_observed_pair(pairs[1]->key), nullptr);
    ASSERT_NE(orvik_observed_pair(pairs[0]->key), nullptr);
    EXPECT_EQ(orvik_observed_pair(pairs[0]->key)->history_count, 2);
    ASSERT_NE(orvik_observed_pair(pairs[2]->key), nullptr);
    EXPECT_NE(orvik_observed_pair(pairs[ORVIK_OBSERVED_PAIRS]->key), nullptr);
    const json state = written_state();
    expect_state_matches(state, &c, options);
    for (const json &pair : state.at("trained_pairs")) {
        if (pair.at("key") != pairs[1]->key)
            continue;
        EXPECT_TRUE(pair.at("trained_at").is_null());
        EXPECT_TRUE(pair.at("history").empty());
    }
}

// ---- During a training stage ------------------------------------------------

rig::Statistics pattern_two_best(const std::string &, int own, int)
{
    return rig::Statistics{own, 1000 + own, own == 2 ? 900 : 100 + own};
}

// The sweep's rows as the fake nodes report them: 100 frames, 10 feedbacks
// and a moving average of 900 at pattern 2 and 100 + pattern elsewhere.
const std::vector<std::string> SWEEP_ROWS = {
    "[100,100,10,100,100,10]", "[101,100,10,100,100,10]", "[900,100,10,100,100,10]", "[103,100,10,100,100,10]",
    "[100,100,10,101,100,10]", "[101,100,10,101,100,10]", "[900,100,10,101,100,10]", "[103,100,10,101,100,10]",
    "[100,100,10,900,100,10]", "[101,100,10,900,100,10]", "[900,100,10,900,100,10]", "[103,100,10,900,100,10]",
    "[100,100,10,103,100,10]", "[101,100,10,103,100,10]", "[900,100,10,103,100,10]", "[103,100,10,103,100,10]",
};

class StateDuringTraining : public StateFile {
  protected:
    void add_nodes(rig::FakeMesh &mesh)
    {
        using namespace rig::three_nodes;
        for (auto [ip, mac] : {std::pair{IP_A, MAC_A}, {IP_B, MAC_B}}) {
            ASSERT_TRUE(mesh.add(ip, mac).slave->listening());
            rig::add_ath(&c, ip, mac, 1);
        }
        orvik_observe_discovery(&c);
        rig::add_mesh_pair(&c, IP_A, MAC_A, IP_B, MAC_B);
    }
    // Runs a stage and reads the file at every measurement wait, that is,
    // after each step before it.
    std::vector<json> states_at_each_measurement(orvik_loop_state *loop)
    {
        std::vector<json> seen;
        rig::WaitRecorder waits;
        rig::WaitRecorder::on_call = [&](uint32_t microseconds) {
            if (microseconds == ORVIK_MEASUREMENT_WAIT_US)
                seen.push_back(parse_strict(rig::read_file(files.state_path)));
        };
        loop->training_needed = true;
        // The status file exists before the stage, as it does after start-up.
        orvik_snapshot_info(&c, &options);
        orvik_training_stage(&c, &options, loop);
        return seen;
    }
};

TEST_F(StateDuringTraining, FileIsCompleteAfterEveryStep)
{
    rig::FakeMesh mesh{pattern_two_best};
    add_nodes(mesh);
    orvik_loop_state loop{};
    std::vector<json> seen = states_at_each_measurement(&loop);
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(ORVIK_TXCS_ENTRIES));
    const std::string key = std::string(rig::three_nodes::MAC_A) + "-" + rig::three_nodes::MAC_B;
    for (std::size_t step = 1; step < seen.size(); ++step) {
        const json &training = seen[step].at("training");
        EXPECT_TRUE(training.at("in_progress").get<bool>()) << step;
        EXPECT_EQ(training.at("pair"), key) << step;
        EXPECT_EQ(training.at("steps_done").get<std::size_t>(), step);
        EXPECT_EQ(training.at("steps"), ORVIK_TXCS_ENTRIES);
        EXPECT_EQ(training.at("stage_pairs"), 1) << step;
        EXPECT_EQ(training.at("stage_pairs_done"), 0) << step;
        EXPECT_TRUE(seen[step].at("trained_pairs").empty());
        // The steps measured so far, the rest as the fresh table holds them.
        const json &table = training.at("table");
        ASSERT_EQ(table.size(), static_cast<std::size_t>(ORVIK_TXCS_ENTRIES)) << step;
        for (std::size_t i = 0; i < table.size(); ++i)
            EXPECT_EQ(table.at(i).dump(), i < step ? SWEEP_ROWS[i] : "[0,0,0,0,0,0]") << step << " " << i;
    }
    // After the stage: the pair with its whole table, the choice and the
    // receive selection, and no failure.
    json state = parse_strict(rig::read_file(files.state_path));
    expect_state_matches(state, &c, options);
    EXPECT_FALSE(state.at("training").at("in_progress").get<bool>());
    ASSERT_EQ(state.at("trained_pairs").size(), 1u);
    const json &pair = state.at("trained_pairs").at(0);
    EXPECT_EQ(pair.at("measurements_complete"), ORVIK_TXCS_ENTRIES);
    EXPECT_EQ(pair.at("chosen").at("index"), 2 + 4 * 2);
    EXPECT_EQ(pair.at("chosen").at("sum_ma_kbps"), 1800.0);
    EXPECT_EQ(pair.at("omni").at("sum_ma_kbps"), 206.0);
    EXPECT_TRUE(pair.at("trained_at").at("local").is_string());
    // The stage's choice is the pair's first training in its history.
    ASSERT_EQ(pair.at("history").size(), 1u);
    const json first = named_row(pair.at("history").at(0), HISTORY_COLUMNS);
    EXPECT_EQ(first.at("at_ms"), pair.at("trained_at").at("uptime_ms"));
    EXPECT_EQ(first.at("combination"), 2 + 4 * 2);
    EXPECT_EQ(first.at("sum_ma_kbps"), 1800.0);
    EXPECT_EQ(first.at("omni_sum_ma_kbps"), 206.0);
    EXPECT_TRUE(pair.at("windows").empty());
    EXPECT_TRUE(pair.at("confirmed").empty());
    EXPECT_EQ(state.at("failures").at("total"), 0);
    EXPECT_EQ(state.at("receive_selection").size(), 2u);
}

TEST_F(StateDuringTraining, StageWithoutStatisticsIsReportedCutShort)
{
    rig::FakeMesh mesh; // answers every command, reports no statistics
    add_nodes(mesh);
    orvik_loop_state loop{};
    states_at_each_measurement(&loop);
    json state = parse_strict(rig::read_file(files.state_path));
    expect_state_matches(state, &c, options);
    EXPECT_EQ(state.at("trained_pairs").at(0).at("measurements_complete"), 0);
    const json &by_kind = state.at("failures").at("by_kind");
    EXPECT_EQ(by_kind.at("node_tool_failure"), 2 * ORVIK_TXCS_ENTRIES);
    EXPECT_EQ(by_kind.at("training_cut_short"), 1);
    const json &last = state.at("failures").at("recent").back();
    EXPECT_EQ(last.at("kind"), "training_cut_short");
    EXPECT_NE(last.at("detail").get<std::string>().find("0 of 16"), std::string::npos) << last;
}

// A confirmed training of 4 windows. Each end reports, in window w (0..19,
// counted per end), a moving average of 900 at pattern 2 and 100 + pattern
// elsewhere, plus w: every window's rates differ. The sweep ranks 2-2 (10),
// 2-3 (14) and 3-2 (11) first; with every finalist kept in doubt the
// windows go to the one with the fewest, the best first: 10, 14, 11, and
// 11 again, as in its window (18) the right end reports nothing.
class ConfirmedStateDuringTraining : public StateDuringTraining {
  protected:
    void SetUp() override
    {
        StateDuringTraining::SetUp();
        orvik_confirm_doubt = 1e9; // all four windows are spent
    }
    void TearDown() override
    {
        orvik_confirm_doubt = ORVIK_CONFIRM_DOUBT;
        orvik_set_confirm_windows(0);
        orvik_forget_choices();
        StateDuringTraining::TearDown();
    }
    static int rate(int pattern, int window) { return (pattern == 2 ? 900 : 100 + pattern) + window; }
    std::map<std::string, int> windows_reported;
};

TEST_F(ConfirmedStateDuringTraining, EveryWindowIsInTheFileAndTheProgressCountsTheConfirmation)
{
    using namespace rig::three_nodes;
    rig::FakeMesh mesh{[this](const std::string &mac, int own, int) {
        const int window = windows_reported[mac]++;
        rig::Statistics s{own, 1000, rate(own, window)};
        s.missing = mac == MAC_B && window == 18;
        return s;
    }};
    add_nodes(mesh);
    orvik_forget_choices();
    options.training_confirm_windows = 4;
    orvik_loop_state loop{};
    const std::vector<json> seen = states_at_each_measurement(&loop);
    ASSERT_EQ(seen.size(), 20u);
    // Before window w the file counts w of 16 + 4 measurements and holds the
    // confirmation windows measured so far.
    for (std::size_t w = 1; w < seen.size(); ++w) {
        const json &training = seen[w].at("training");
        EXPECT_TRUE(training.at("in_progress").get<bool>()) << w;
        EXPECT_EQ(training.at("steps"), 20) << w;
        EXPECT_EQ(training.at("steps_done").get<std::size_t>(), w);
        EXPECT_EQ(training.at("windows").size(), w > 16 ? w - 16 : 0) << w;
    }
    // Mid-confirmation: the second extra window, 2-3, is the latest row, and
    // 2-3 so far is the mean of its sweep window and that one.
    const json &running = seen[18].at("training");
    const json latest = window_object(running.at("windows").at(1));
    EXPECT_EQ(latest.at("combination"), 14);
    EXPECT_EQ(latest.at("left_bitrate_ma_kbps"), rate(2, 17));
    EXPECT_EQ(running.at("confirmed"), json::parse("[[10,2,1826],[14,2,1034]]"));

    const json state = parse_strict(rig::read_file(files.state_path));
    expect_state_matches(state, &c, options);
    ASSERT_EQ(state.at("trained_pairs").size(), 1u);
    const json &pair = state.at("trained_pairs").at(0);
    const json &windows = pair.at("windows");
    ASSERT_EQ(windows.size(), 4u);
    const int confirmed[] = {10, 14, 11, 11};
    int64_t previous_at = 0;
    for (int w = 16; w < 20; ++w) {
        const json row = window_object(windows.at(static_cast<std::size_t>(w - 16)));
        const int k = confirmed[w - 16];
        const std::string what = "window " + std::to_string(w);
        EXPECT_EQ(row.at("combination"), k) << what;
        EXPECT_EQ(row.at("complete"), w != 18 ? 1 : 0) << what;
        EXPECT_EQ(row.at("counted"), w != 18 ? 1 : 0) << what;
        EXPECT_EQ(row.at("left_bitrate_ma_kbps"), rate(k % 4, w)) << what;
        // The right end's entry was cleared before its window: nothing reported, nothing shown.
        EXPECT_EQ(row.at("right_bitrate_ma_kbps"), w == 18 ? 0 : rate(k / 4, w)) << what;
        EXPECT_GE(row.at("at_ms").get<int64_t>(), previous_at) << what;
        previous_at = row.at("at_ms").get<int64_t>();
    }
    EXPECT_LT(previous_at, 60 * 1000);
    // The table shows the sweep; the coordinator's means, over the windows
    // that count, are beside it: 2-3 (14) over its sweep window and its
    // extra one, 3-2 (11) over its sweep window and the complete extra one.
    EXPECT_EQ(row_object(pair.at("table").at(14)).at("left_bitrate_ma_kbps"), rate(2, 14));
    EXPECT_EQ(pair.at("confirmed"), json::parse("[[10,2,1826],[11,2,1033],[14,2,1034]]"));
    // The sweep's measurements were all complete; the window without statistics is a failure.
    EXPECT_EQ(pair.at("measurements_complete"), 16);
    EXPECT_EQ(state.at("failures").at("by_kind").at("node_tool_failure"), 1);
    EXPECT_EQ(state.at("training").at("steps"), 16);
    EXPECT_TRUE(state.at("training").at("windows").is_null());
}

} // namespace

