// Pair training against fake nodes: the sweep's commands, progress,
// best choice, the training table report and the best-combination choice.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <regex>

#include "capture.h"
#include "test_training_rig.h"

namespace {

// Two separate loopback addresses let both fake nodes listen on one host and still be told apart
// in the journal.
constexpr const char *IP_L = "127.0.0.2";
constexpr const char *IP_R = "127.0.0.3";
constexpr const char *MAC_L = "aa:bb:cc:00:00:01";
constexpr const char *MAC_R = "aa:bb:cc:00:00:02";

// Both nodes report their own pattern and half of `sum(left, right)`.
rig::StatisticsModel halves(std::function<int(int, int)> sum)
{
    // The model is asked once per node, with that node's own pattern first. Swapping by MAC gives
    // sum the same (left, right) order for both nodes. The division is on integers, so an odd sum
    // would lose one; 1000 becomes 500 per node.
    return [sum](const std::string &mac, int own, int peer) {
        const int left = mac == MAC_L ? own : peer;
        const int right = mac == MAC_L ? peer : own;
        return rig::Statistics{own, 1000, sum(left, right) / 2};
    };
}

class Training : public ::testing::Test {
  protected:
    void SetUp() override
    {
        log_init(3);
        fresh_coordinator(&c);
    }
    void TearDown() override { release_coordinator(&c); }

    // A failed assertion in here only leaves this helper, not the test that called it. The nodes
    // have to be up before train() is called, because its wait hook writes to mesh.
    void start_nodes(rig::StatisticsModel model)
    {
        mesh = std::make_unique<rig::FakeMesh>(std::move(model));
        ASSERT_TRUE(mesh->add(IP_L, MAC_L).slave->listening());
        ASSERT_TRUE(mesh->add(IP_R, MAC_R).slave->listening());
    }

    // Trains a fresh pair with the wait recorded; returns the log.
    std::string train(struct mesh_pair *mp)
    {
        rig::WaitRecorder waits;
        // Each wait goes into the same journal as the frames, so a test can check where it falls
        // between the commands and not only how often it happens.
        rig::WaitRecorder::on_call = [this](uint32_t us) { mesh->note("wait " + std::to_string(us)); };
        StdoutCapture capture;
        orvik_mp_training(mp, command);
        wait_calls = rig::WaitRecorder::calls;
        return capture.finish();
    }

    // Plain substring match that keeps log order, so a result's index can stand for the order of
    // measurements.
    static std::vector<std::string> lines_with(const std::string &log, const std::string &needle)
    {
        std::vector<std::string> found;
        for (const std::string &line : rig::lines_of(log))
            if (line.find(needle) != std::string::npos)
                found.push_back(line);
        return found;
    }

    struct coordinator c {};
    std::unique_ptr<rig::FakeMesh> mesh;
    std::vector<uint32_t> wait_calls;
};

// Builds a journal entry as the mesh records it: the receiving node's address, a blank, then the
// command text with its newline.
std::string frame(const char *ip, const char *text)
{
    return std::string(ip) + " " + text;
}

TEST_F(Training, SweepSendsSixteenMeasurementsInOrderWithBestSoFarAsFallback)
{
    // Only left 2 / right 1 (entry 6) stands out.
    start_nodes(halves([](int l, int r) { return l == 2 && r == 1 ? 1000 : 200; }));
    struct mesh_pair *mp = rig::add_mesh_pair(&c, IP_L, MAC_L, IP_R, MAC_R);
    std::string log = train(mp);

    std::vector<std::string> expected;
    for (int k = 0; k < 16; ++k) {
        // The left pattern runs fastest, so the table index is right * 4 + left. Entry 6 is
        // therefore left 6 % 4 = 2 and right 6 / 4 = 1.
        const int left = k % 4;
        const int right = k / 4;
        // The fallback is the best combination found before this measurement.
        const int fallback_left = k <= 6 ? 0 : 2;
        // Entry 6 is still sent with fallback 0/0, because its own result is known only after it
        // was measured. Entry 7 is the first to carry 2/1.
        const int fallback_right = k <= 6 ? 0 : 1;
        char text[128];
        // Each node gets its own pattern and fallback but the MAC of the other node. The left node
        // is served first in every step.
        snprintf(text, sizeof text, "2,%d,1.8.0.%d %s\n", left, fallback_left, MAC_R);
        expected.push_back(frame(IP_L, text));
        snprintf(text, sizeof text, "2,%d,1.8.0.%d %s\n", right, fallback_right, MAC_L);
        expected.push_back(frame(IP_R, text));
        expected.push_back(frame(IP_L, "4,-1,127.0.0.1 aa:bb:cc:00:00:02\n"));
        expected.push_back(frame(IP_R, "4,-1,127.0.0.1 aa:bb:cc:00:00:01\n"));
        expected.push_back(frame(IP_L, "8,-1,127.0.0.3 00:00:00:00:00:00\n"));
        expected.push_back(frame(IP_R, "8,-1,127.0.0.2 00:00:00:00:00:00\n"));
        // The wait is in microseconds, so this is six seconds. It must come after both nodes got
        // command 8 and before either gets command 5, or the measuring time of one node would be
        // cut short.
        expected.push_back("wait 6000000");
        expected.push_back(frame(IP_L, "5,-1,127.0.0.1 00:00:00:00:00:00\n"));
        expected.push_back(frame(IP_R, "5,-1,127.0.0.1 00:00:00:00:00:00\n"));
    }
    // Comparing the whole journal also rules out extra or repeated frames: 16 measurements of 9
    // entries each, 144 in all.
    EXPECT_EQ(mesh->journal(), expected);

    std::vector<std::string> progress = lines_with(log, "Training progress");
    ASSERT_EQ(progress.size(), 16u);
    for (int k = 0; k < 16; ++k) {
        char text[64];
        // One measurement is 100 / 16 = 6.25 percent, and a line is printed after it is done, so
        // the first shows 6.25 and not 0.
        snprintf(text, sizeof text, "orvik-coord:  - Training progress: %.2f%%", (k + 1) * 6.25);
        EXPECT_EQ(progress[k], text);
    }
    EXPECT_EQ(progress.back(), "orvik-coord:  - Training progress: 100.00%");

    // The first measurement is taken (start value -1), then entry 6.
    EXPECT_THAT(lines_with(log, "(new)"),
                ::testing::ElementsAre(::testing::HasSubstr("left-best: 0 - right-best: 0 (new)"),
                                       ::testing::HasSubstr("left-best: 2 - right-best: 1 (new)")));
    EXPECT_TRUE(mp->trained);
    EXPECT_EQ(mp->txcs_count, 16);
    for (int k = 0; k < 16; ++k) {
        EXPECT_EQ(mp->txcs[k].pattern_L, k % 4) << k;
        EXPECT_EQ(mp->txcs[k].pattern_R, k / 4) << k;
    }
    // Entry 6 has the sum 1000, reported as 500 by each node. Entry 5 (left 1, right 1) has 200,
    // so 100 each.
    EXPECT_FLOAT_EQ(mp->txcs[6].avg_bitrate_ma_L, 500.0f);
    EXPECT_FLOAT_EQ(mp->txcs[6].avg_bitrate_ma_R, 500.0f);
    EXPECT_FLOAT_EQ(mp->txcs[5].avg_bitrate_ma_L, 100.0f);

    std::vector<std::string> starred = lines_with(log, "Mbps *");
    ASSERT_EQ(starred.size(), 1u) << log;
    // rfind with position 0 can only match at the start of the line, which makes this a check that
    // the starred row is row 6.
    EXPECT_EQ(starred[0].rfind("orvik-coord:   6, ", 0), 0u) << starred[0];
}

TEST_F(Training, BestChoiceCases)
{
    struct Case {
        const char *name;
        // Gives the bitrate from the patterns really set, while reported below changes only the
        // pattern number a node claims. This keeps a wrong claim from altering the bitrate itself.
        std::function<int(int, int)> sum;
        std::function<int(const std::string &, int)> reported; // node MAC, set pattern
        int best_left, best_right;
        std::vector<int> starred_rows;
        // In the third case the winner is entry 15, the last one measured, so the last frame still
        // carries fallback 0 from entry 0.
        int last_fallback_left; // sent with the last measurement: the best before it
        // Counted per node report. A right node that always claims 0 is wrong for entries 4 to 15,
        // which makes 12. A left node that misreports pattern 3 is wrong at entries 3, 7, 11 and
        // 15, which makes 4. The winner then counts with one half only, 450, and still beats the
        // full 100 of an ordinary entry.
        int reports_not_used;
    } cases[] = {
        {"tie keeps the earlier measurement", [](int l, int r) { return (l == 1 && r == 0) || (l == 3 && r == 2) ? 900 : 100; },
         [](const std::string &, int set) { return set; }, 1, 0, {1}, 1, 0},
        // The table's patterns are its index's: a report of another pattern
        // than the one set, or of none that exists, counts as no report.
        {"a report of another pattern than the one set counts as none",
         [](int l, int r) { return l == 2 && r == 1 ? 900 : 100; },
         // The right node always reports pattern 0 whatever it was given:
         // only its reports for right pattern 0 count.
         [](const std::string &mac, int set) { return mac == MAC_R ? 0 : set; }, 2, 1, {6}, 2, 12},
        {"a report of a pattern outside 0..3 counts as none",
         [](int l, int r) { return l == 3 && r == 3 ? 900 : 100; },
         [](const std::string &mac, int set) { return mac == MAC_L && set == 3 ? 0x7fffffff : set; }, 3, 3, {15},
         0, 4},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.name);
        auto sum = tc.sum;
        auto reported = tc.reported;
        start_nodes([sum, reported](const std::string &mac, int own, int peer) {
            const int left = mac == MAC_L ? own : peer;
            const int right = mac == MAC_L ? peer : own;
            return rig::Statistics{reported(mac, own), 1000, sum(left, right) / 2};
        });
        struct mesh_pair *mp = rig::add_mesh_pair(&c, IP_L, MAC_L, IP_R, MAC_R);
        std::string log = train(mp);

        // The row number is right-aligned in the three characters after the log prefix, and stoi
        // skips the leading blanks, so "  6" gives 6.
        std::vector<int> rows;
        for (const std::string &line : lines_with(log, "Mbps *"))
            rows.push_back(std::stoi(line.substr(strlen("orvik-coord: "), 3)));
        EXPECT_EQ(rows, tc.starred_rows) << log;

        // The last test pattern carries the best choice made before it.
        std::vector<std::string> left_frames = mesh->frames(IP_L);
        // Four commands per measurement go to each node, 16 * 4 = 64, so the last pattern command
        // is the fourth frame from the end. Its pattern is 15 % 4 = 3.
        ASSERT_EQ(left_frames.size(), 64u);
        char text[64];
        snprintf(text, sizeof text, "2,3,1.8.0.%d %s\n", tc.last_fallback_left, MAC_R);
        EXPECT_EQ(left_frames[left_frames.size() - 4], text);
        // No pattern but 0..3 ever left the coordinator, fallbacks included.
        for (const char *ip : {IP_L, IP_R})
            for (const std::string &f : mesh->frames(ip))
                EXPECT_TRUE(std::regex_match(f, std::regex("(2,[0-3],1\\.8\\.0\\.[0-3] |[4589],).*\n"))) << f;
        for (int k = 0; k < 16; ++k) {
            EXPECT_EQ(mp->txcs[k].pattern_L, k % 4) << k;
            EXPECT_EQ(mp->txcs[k].pattern_R, k / 4) << k;
        }
        EXPECT_EQ(count_occurrences(log, "was set: not used"), tc.reports_not_used) << log;

        mp->txcs_count = 0;
        ASSERT_EQ(orvik_trained_mesh_pair_add(&c, mp), 0);
        // The list was emptied at the end of the previous case, so its first entry is the pair
        // just added.
        struct trained_mesh_pair *tmp = SA_LIST_ENTRY(c.trained_mesh_pair_list.next, struct trained_mesh_pair, list);
        orvik_compute_best_mp_training(tmp);
        EXPECT_EQ(tmp->tx_pattern_L, tc.best_left);
        EXPECT_EQ(tmp->tx_pattern_R, tc.best_right);
        // Runs once per case and again in TearDown, so it has to leave c ready for new pairs and
        // accept a repeated call.
        release_coordinator(&c);
        mesh.reset();
    }
}

TEST_F(Training, MeasurementWithEveryCommandFailingStillCountsAndWaits)
{
    // No route to these addresses here: every command fails at connect.
    struct mesh_pair *mp = rig::add_mesh_pair(&c, "198.18.0.9", MAC_L, "198.18.0.10", MAC_R);
    rig::WaitRecorder waits;
    StdoutCapture capture;
    orvik_mp_training(mp, command);
    std::string log = capture.finish();
    // The full wait is kept for all 16 measurements even though no node was reached.
    EXPECT_EQ(rig::WaitRecorder::calls, std::vector<uint32_t>(16, 6000000u));
    EXPECT_EQ(mp->txcs_count, 16);
    EXPECT_TRUE(mp->trained);
    // Each count is 16 measurements times 2 nodes. A failed command does not cancel the later
    // ones, so even the stop is still tried on both nodes.
    EXPECT_EQ(count_occurrences(log, "Error while setting the pattern\n"), 32);
    EXPECT_EQ(count_occurrences(log, "Error while starting the dump\n"), 32);
    EXPECT_EQ(count_occurrences(log, "Error while start training\n"), 32);
    EXPECT_EQ(count_occurrences(log, "Error while stop training\n"), 32);
    EXPECT_EQ(count_occurrences(log, "TABLE_END\n"), 1);
}

TEST_F(Training, MissingPairOrTableMeasuresNothing)
{
    rig::WaitRecorder waits;
    // Value-initialised, so its table pointer is null. This reaches the second check, while the
    // nullptr call stops at the first.
    struct mesh_pair bare {};
    StdoutCapture capture;
    orvik_mp_training(nullptr, command);
    orvik_mp_training(&bare, command);
    std::string log = capture.finish();
    EXPECT_NE(log.find("NULL pointer exception for Mesh Pair\n"), std::string::npos);
    EXPECT_NE(log.find("NULL pointer exception for Mesh Pair TXCS\n"), std::string::npos);
    EXPECT_TRUE(rig::WaitRecorder::calls.empty());
    EXPECT_FALSE(bare.trained);
}

TEST(TrainingTable, ReportText)
{
    log_init(2);
    struct txcs table[ORVIK_TXCS_ENTRIES] = {};
    struct mesh_pair mp {};
    mp.txcs = table;
    snprintf(mp.mac_L, sizeof mp.mac_L, "%s", MAC_L);
    snprintf(mp.mac_R, sizeof mp.mac_R, "%s", MAC_R);
    mp.txcs_count = 16; // rows are indexed from the start of the table regardless
    for (int k = 0; k < 16; ++k) {
        table[k].pattern_L = k % 4;
        table[k].pattern_R = k / 4;
        table[k].avg_bitrate_ma_L = 1000.0f * static_cast<float>(k) + 400.0f; // k.4 Mbps rounds down
        table[k].avg_bitrate_ma_R = 123456.0f;                                   // 123.456 -> 123
    }
    table[9].avg_bitrate_ma_L = 99600.0f; // 99.6 rounds up to 100
    StdoutCapture capture;
    // The star follows the two patterns passed in and not the highest bitrate: left 1 and right 2
    // mark row 2 * 4 + 1 = 9.
    orvik_dump_training_table(&mp, 1, 2);
    std::vector<std::string> lines = rig::lines_of(capture.finish());
    // Start line, header, 16 rows and end line make 19, so row k is found at lines[k + 2].
    ASSERT_EQ(lines.size(), 19u);
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(orvik-coord: TABLE_START_ID=\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")))
        << lines[0];
    EXPECT_EQ(lines[1], "orvik-coord:   i, mac_L, antenna-index_L,  bitrate_L, mac_R, antenna-index_R,  bitrate_R");
    // A row that is not the best ends in a blank where the star would be, and the exact comparison
    // depends on it.
    EXPECT_EQ(lines[2], "orvik-coord:   0, aa:bb:cc:00:00:01, 0x0,     0 Mbps, aa:bb:cc:00:00:02, 0x0,   123 Mbps ");
    EXPECT_EQ(lines[9 + 2], "orvik-coord:   9, aa:bb:cc:00:00:01, 0x1,   100 Mbps, aa:bb:cc:00:00:02, 0x2,   123 Mbps *");
    EXPECT_EQ(lines[15 + 2], "orvik-coord:  15, aa:bb:cc:00:00:01, 0x3,    15 Mbps, aa:bb:cc:00:00:02, 0x3,   123 Mbps ");
    EXPECT_EQ(lines[18], "orvik-coord: TABLE_END");
}

TEST(BestCombination, ChoosesHighestSumFromTheTable)
{
    log_init(3);
    struct Case {
        const char *name;
        int radio_id;
        std::vector<std::pair<int, float>> ma_sums; // entry, sum (others 10)
        // Patterns set before the call. The all-equal case starts from 3/3 so that a result of 0/0
        // proves they were overwritten, and the other-radio case starts from 2/3 to show they were
        // left alone.
        int before_l, before_r;
        int expect_l, expect_r;
        // One line is logged per table entry, so a radio other than 2 gives 16.
        int unexpected_lines;
    } cases[] = {
        {"single maximum", 2, {{13, 500.0f}}, 0, 0, 1, 3, 0},
        {"tie goes to the lower entry", 2, {{4, 500.0f}, {9, 500.0f}}, 0, 0, 0, 1, 0},
        {"all equal picks entry 0", 2, {}, 3, 3, 0, 0, 0},
        {"other radio evaluates nothing and keeps the patterns", 1, {{13, 500.0f}}, 2, 3, 2, 3, 16},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.name);
        struct txcs table[ORVIK_TXCS_ENTRIES] = {};
        for (int k = 0; k < 16; ++k) {
            table[k].pattern_L = k % 4;
            table[k].pattern_R = k / 4;
            // 5 on each side gives the sum of 10 that unlisted entries have.
            table[k].avg_bitrate_ma_L = table[k].avg_bitrate_ma_R = 5.0f;
        }
        // The sum is split evenly between the sides, so 500 becomes 250 and 250. Entry 13 is left
        // 1, right 3, and entry 4 is left 0, right 1.
        for (auto [entry, sum] : tc.ma_sums)
            table[entry].avg_bitrate_ma_L = table[entry].avg_bitrate_ma_R = sum / 2;
        struct trained_mesh_pair tmp {};
        tmp.txcs = table;
        tmp.radio_id = tc.radio_id;
        tmp.tx_pattern_L = tc.before_l;
        tmp.tx_pattern_R = tc.before_r;
        StdoutCapture capture;
        orvik_compute_best_mp_training(&tmp);
        std::string log = capture.finish();
        EXPECT_EQ(tmp.tx_pattern_L, tc.expect_l);
        EXPECT_EQ(tmp.tx_pattern_R, tc.expect_r);
        EXPECT_EQ(count_occurrences(log, "UNEXPECTED radio index\n"), tc.unexpected_lines);
    }
}

} // namespace
