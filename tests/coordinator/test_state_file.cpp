// The JSON state file read back with a strict parser: every field against
// the coordinator's records and observations for a table of states, the
// failures operators must see, one whole document literally, and a trained
// 64-node grid written compactly and only when it changed.
#include "state_file_checks.h"

namespace {

struct StateCase {
    const char *name;
    std::function<void(struct coordinator *)> build;
};

const StateCase STATE_CASES[] = {
    {"NoPairs", [](struct coordinator *) {}},
    {"SeveralPairs",
     [](struct coordinator *c) {
         using namespace rig::three_nodes;
         rig::add_ath(c, IP_A, MAC_A, 1)->rx_pattern = 2;
         rig::add_ath(c, IP_B, MAC_B, 2)->rx_pattern = 1;
         rig::add_ath(c, IP_C, MAC_C, 1, true, 1)->rx_pattern = -1;
         orvik_observe_discovery(c);
         rig::add_mesh_pair(c, IP_A, MAC_A, IP_B, MAC_B, true);
         rig::add_mesh_pair(c, IP_B, MAC_B, IP_C, MAC_C, false);
         fill_table(rig::add_trained_pair(c, IP_A, MAC_A, IP_B, MAC_B, 2, 1)->txcs, 1000.0f);
         // Patterns that no entry holds: no chosen entry.
         fill_table(rig::add_trained_pair(c, IP_B, MAC_B, IP_C, MAC_C, 7, 0)->txcs, 2500.0f);
         snprintf(c->training_time, sizeof c->training_time, "%s", "03:00:01");
     }},
    {"NodeGone",
     [](struct coordinator *c) {
         using namespace rig::three_nodes;
         rig::add_ath(c, IP_A, MAC_A, 1);
         struct ath *b = rig::add_ath(c, IP_B, MAC_B, 1);
         orvik_observe_discovery(c);
         fill_table(rig::add_trained_pair(c, IP_A, MAC_A, IP_B, MAC_B, 0, 3)->txcs, 300.0f);
         // The next discovery finds B no longer answering.
         sa_list_del(&b->list);
         std::free(b);
         c->ath_count--;
         orvik_observe_discovery(c);
     }},
    {"NodeWithTwoInterfaces",
     [](struct coordinator *c) {
         using namespace rig::three_nodes;
         rig::add_ath(c, IP_A, MAC_A, 1)->rx_pattern = 0;
         rig::add_ath(c, IP_B, MAC_B, 2);
         rig::add_ath(c, IP_A, MAC_C, 1, false, 1)->rx_pattern = 3;
         orvik_observe_discovery(c);
         fill_table(rig::add_trained_pair(c, IP_A, MAC_C, IP_B, MAC_B, 3, 0)->txcs, 10.0f);
         fill_table(rig::add_trained_pair(c, IP_A, MAC_A, IP_B, MAC_B, 0, 0)->txcs, 20.0f);
     }},
    {"RegistryLongerThanItsIndex",
     [](struct coordinator *c) {
         // Two interfaces on each of 70 nodes: 140, more than the lookups index.
         for (int n = 0; n < 140; ++n) {
             rig::grid::Node node = rig::grid::node(n / 2);
             snprintf(node.mac, sizeof node.mac, "02:0b:00:00:%02x:%02x", static_cast<unsigned>(n / 2) & 0xffu,
                      static_cast<unsigned>(n % 2));
             rig::add_ath(c, node.ip, node.mac, 1, true, n % 2)->rx_pattern = n % 4;
         }
         orvik_observe_discovery(c);
         const rig::grid::Node a = rig::grid::node(3);
         fill_table(rig::add_trained_pair(c, a.ip, "02:0b:00:00:03:00", a.ip, "02:0b:00:00:03:01", 1, 1)->txcs, 1.0f);
     }},
    {"OddButLegalText",
     [](struct coordinator *c) {
         // Any text up to 17 characters without a comma passes the reply
         // parsers; the file must carry it exactly.
         const char *mac = "\"\\/\t\x01\x1f<b>&'\x7f";
         rig::add_ath(c, "10.0.0.1", mac, 1);
         rig::add_ath(c, "10.0.0.2", "AA:BB:CC:DD:EE:FF", 1);
         orvik_observe_discovery(c);
         fill_table(rig::add_trained_pair(c, "10.0.0.1", mac, "10.0.0.2", "AA:BB:CC:DD:EE:FF", 1, 1)->txcs, 5.0f);
     }},
};

void PrintTo(const StateCase &state, std::ostream *out)
{
    *out << state.name;
}

class StateFileCases : public StateFile, public ::testing::WithParamInterface<StateCase> {};

TEST_P(StateFileCases, EveryFieldMatchesTheRecords)
{
    GetParam().build(&c);
    json state = written_state();
    expect_state_matches(state, &c, options);
}

INSTANTIATE_TEST_SUITE_P(States, StateFileCases, ::testing::ValuesIn(STATE_CASES),
                         [](const auto &info) { return std::string(info.param.name); });

// A case of the table by its name, so that new cases can go anywhere in it.
const StateCase &state_case(const std::string &name)
{
    for (const StateCase &state : STATE_CASES)
        if (name == state.name)
            return state;
    ADD_FAILURE() << "no state case " << name;
    return STATE_CASES[0];
}

TEST_F(StateFile, GoneNodeIsListedUnregisteredWithItsFailure)
{
    state_case("NodeGone").build(&c);
    json state = written_state();
    const json *gone = node_entry(state, rig::three_nodes::IP_B);
    ASSERT_NE(gone, nullptr);
    EXPECT_FALSE(gone->at("registered").get<bool>());
    EXPECT_FALSE(gone->at("answering").get<bool>());
    EXPECT_TRUE(gone->at("interfaces").empty());
    EXPECT_TRUE(state.at("trained_pairs").at(0).at("right").at("rx_pattern").is_null());
    ASSERT_EQ(state.at("failures").at("recent").size(), 1u);
    const json &failure = state.at("failures").at("recent").at(0);
    EXPECT_EQ(failure.at("kind"), "node_gone");
    EXPECT_EQ(failure.at("node"), rig::three_nodes::IP_B);
    EXPECT_EQ(state.at("failures").at("by_kind").at("node_gone"), 1);
}

TEST_F(StateFile, OddTextIsEscapedNotCut)
{
    state_case("OddButLegalText").build(&c);
    orvik_snapshot_info(&c, &options);
    const std::string text = rig::read_file(files.state_path);
    EXPECT_NE(text.find(R"("\"\\/\t\u0001\u001f<b>&'\u007f")"), std::string::npos) << text;
}

// The settings show the address the queries really go to beside the
// configured text, which falls back to all-ones when it is no IPv4 address.
TEST_F(StateFile, BroadcastAddressInUseIsShownBesideTheConfiguredText)
{
    struct Case {
        const char *configured;
        const char *in_use;
    };
    for (const Case &k : {Case{"198.18.0.255", "198.18.0.255"}, Case{"10.0.0.300", "255.255.255.255"},
                          Case{"not-an-address", "255.255.255.255"}, Case{"", "255.255.255.255"}}) {
        snprintf(options.broadcast_address, sizeof options.broadcast_address, "%s", k.configured);
        const json settings = written_state().at("settings");
        EXPECT_EQ(settings.at("broadcast_address"), k.configured);
        EXPECT_EQ(settings.at("broadcast_address_in_use"), k.in_use) << k.configured;
    }
}

TEST_F(StateFile, BytesOutsideAsciiKeepTheFileValid)
{
    // Not UTF-8: a strict reader would refuse the file if they went out raw.
    rig::add_ath(&c, "10.0.0.3", "\xc3\x28\xff:00", 1);
    orvik_snapshot_info(&c, &options);
    const std::string text = rig::read_file(files.state_path);
    EXPECT_NE(text.find(R"("\u00c3(\u00ff:00")"), std::string::npos) << text;
    json state = parse_strict(text);
    EXPECT_EQ(state.at("nodes").at(0).at("interfaces").at(0).at("mac"), "\u00c3(\u00ff:00");
}

TEST_F(StateFile, FailedCommandIsCountedAgainstItsNodeWithItsTime)
{
    // No route there from the test's namespace: the connect fails at once.
    const char *dead = "198.18.0.9";
    EXPECT_EQ(orvik_set_pattern_rx(command, dead, 1), -1);
    json state = written_state();
    expect_state_matches(state, &c, options);
    const json *node = node_entry(state, dead);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->at("failed_commands"), 1);
    EXPECT_TRUE(node->at("last_failed_command").at("local").is_string());
    const json &failure = state.at("failures").at("recent").at(0);
    EXPECT_EQ(failure.at("kind"), "command_failed");
    EXPECT_EQ(failure.at("node"), dead);
    EXPECT_NE(failure.at("detail").get<std::string>().find("ORVIK_SET_PATTERN_RX"), std::string::npos);
}

TEST_F(StateFile, OnlyTheNewestFailuresAreKeptOldestFirst)
{
    for (int i = 0; i < ORVIK_OBSERVED_FAILURES + 5; ++i) {
        char peer[ORVIK_MAC_LEN];
        snprintf(peer, sizeof peer, "00:00:00:00:00:%02x", i);
        orvik_observe_missing_statistics("127.0.0.2", peer);
    }
    json state = written_state();
    expect_state_matches(state, &c, options);
    const json &recent = state.at("failures").at("recent");
    ASSERT_EQ(recent.size(), static_cast<std::size_t>(ORVIK_OBSERVED_FAILURES));
    EXPECT_EQ(state.at("failures").at("total"), ORVIK_OBSERVED_FAILURES + 5);
    EXPECT_NE(recent.at(0).at("detail").get<std::string>().find("00:00:00:00:00:05"), std::string::npos);
    EXPECT_NE(recent.back().at("detail").get<std::string>().find("00:00:00:00:00:24"), std::string::npos);
    EXPECT_EQ(recent.at(0).at("kind"), "node_tool_failure");
}

// ---- One whole document, literally ----------------------------------------

// The text with every moment replaced by M and the settings by S (checked
// field by field above; they gain members of their own).
std::string without_moments(const std::string &text)
{
    static const std::regex moment(R"(\{"local":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d{4}","uptime_ms":\d+\})");
    static const std::regex settings(R"("settings":\{[^{}]*\})");
    return std::regex_replace(std::regex_replace(text, moment, "M"), settings, "\"settings\":S");
}

// Two nodes, one pair trained in a stage of one with two confirmation
// windows of entry 9 (the second incomplete: a node reported no statistics),
// a receive choice by scores and one by the single neighbour. Entry 9 holds
// the patterns in use (left 1, right 2), not the best sum; the coordinator's
// table holds the mean of its counted windows, the file its sweep window.
TEST_F(StateFile, WholeDocumentOfOneTrainedPair)
{
    using namespace rig::three_nodes;
    struct ath *a = rig::add_ath(&c, IP_A, MAC_A, 1);
    struct ath *b = rig::add_ath(&c, IP_B, MAC_B, 1);
    a->rx_pattern = 2;
    b->rx_pattern = 1;
    orvik_observe_discovery(&c);
    struct mesh_pair *mp = rig::add_mesh_pair(&c, IP_A, MAC_A, IP_B, MAC_B, true);
    orvik_observe_training_stage(1);
    orvik_observe_pair_training_start(mp, 2);
    for (int i = 0; i < ORVIK_TXCS_ENTRIES; ++i) {
        mp->txcs[i] = txcs{i % 4, i / 4, 900.0f * static_cast<float>(i + 1), 400.0f,
                           1000.0f * static_cast<float>(i + 1), 500.0f * static_cast<float>(i + 1) + 0.25f,
                           100 + i, 200, 10, 20};
        orvik_observe_window(mp, i, false);
        orvik_observe_training_step(mp, i);
    }
    const struct txcs swept = mp->txcs[9];
    mp->txcs[9].avg_bitrate_ma_L = 10400.0f;
    mp->txcs[9].avg_bitrate_ma_R = 5100.75f;
    orvik_observe_window(mp, 9, true);
    mp->txcs[9].avg_bitrate_ma_L = 0.0f;
    mp->txcs[9].avg_bitrate_ma_R = 0.0f;
    orvik_observe_missing_statistics(IP_B, MAC_A);
    orvik_observe_window(mp, 9, true);
    // The mean of the sweep's window and the complete confirmation window.
    mp->txcs[9] = swept;
    mp->txcs[9].avg_bitrate_ma_L = 10200.0f;
    mp->txcs[9].avg_bitrate_ma_R = 5050.5f;
    orvik_observe_pair_training_end(mp);
    orvik_observe_training_stage(0);
    struct trained_mesh_pair *tmp = rig::add_trained_pair(&c, IP_A, MAC_A, IP_B, MAC_B, 1, 2);
    std::memcpy(tmp->txcs, mp->txcs, ORVIK_TXCS_ENTRIES * sizeof(struct txcs));
    orvik_observe_choices(&c);
    a->rx_score[0] = 1500.0f;
    a->rx_score[1] = -250.5f;
    a->rx_score[3] = 75.0f;
    orvik_observe_rx_choice(a, false);
    orvik_observe_rx_choice(b, true);
    snprintf(c.training_time, sizeof c.training_time, "%s", "03:00:01");

    orvik_snapshot_info(&c, &options);
    const std::string text = rig::read_file(files.state_path);
    parse_strict(text);
    const orvik_pair_observation *pair = orvik_observed_pair(mp->key);
    ASSERT_NE(pair, nullptr);
    ASSERT_EQ(pair->windows.count, 18);
    const std::string first_at = std::to_string(pair->windows.window[16].at_ms);
    const std::string second_at = std::to_string(pair->windows.window[17].at_ms);
    const std::string trained_ms = std::to_string(pair->trained_at.uptime_ms);
    const std::string a_ms = std::to_string(orvik_observed_rx(MAC_A)->at.uptime_ms);
    const std::string b_ms = std::to_string(orvik_observed_rx(MAC_B)->at.uptime_ms);
    const std::string expected =
        "{\"format\":\"orvik-state\",\"format_version\":3,\"program_version\":\"2.11 (B251017.0000)\","
        "\"table_columns\":[\"left_bitrate_ma_kbps\",\"left_frames\",\"left_feedbacks\",\"right_bitrate_ma_kbps\","
        "\"right_frames\",\"right_feedbacks\"],"
        "\"window_columns\":[\"combination\",\"at_ms\",\"left_bitrate_ma_kbps\",\"right_bitrate_ma_kbps\","
        "\"complete\",\"counted\"],"
        "\"confirmed_columns\":[\"combination\",\"windows_counted\",\"mean_sum_ma_kbps\"],"
        "\"history_columns\":[\"at_ms\",\"combination\",\"sum_ma_kbps\",\"omni_sum_ma_kbps\"],"
        "\"receive_history_columns\":[\"at_ms\",\"chosen\"],"
        "\"written\":M,\"coordinator_started\":M,\"settings\":S,\"last_training\":\"03:00:01\","
        "\"training\":{\"in_progress\":false,\"pair\":null,\"steps_done\":0,\"steps\":16,\"started\":M,"
        "\"stage_pairs\":0,\"stage_pairs_done\":0,\"table\":null,\"reported_patterns\":null,\"windows\":null,"
        "\"confirmed\":null},"
        "\"discovery\":{\"last\":M,\"interfaces\":2},"
        "\"nodes\":[{\"ip\":\"127.0.0.3\",\"registered\":true,\"answering\":true,\"last_seen\":M,"
        "\"failed_commands\":0,\"last_failed_command\":null,\"interfaces\":[{\"mac\":\"aa:bb:cc:00:00:02\","
        "\"mesh_node\":true,\"radio_index\":2,\"eth_index\":0,\"neighbours\":1,\"rx_pattern\":1}]},"
        "{\"ip\":\"127.0.0.2\",\"registered\":true,\"answering\":true,\"last_seen\":M,"
        "\"failed_commands\":0,\"last_failed_command\":null,\"interfaces\":[{\"mac\":\"aa:bb:cc:00:00:01\","
        "\"mesh_node\":true,\"radio_index\":2,\"eth_index\":0,\"neighbours\":1,\"rx_pattern\":2}]}],"
        "\"receive_selection\":[{\"mac\":\"aa:bb:cc:00:00:01\",\"ip\":\"127.0.0.2\",\"method\":\"scores\","
        "\"scores_kbps\":[1500,-250.5,0,75],\"chosen\":2,\"at\":M,\"history\":[[" + a_ms + ",2]]},"
        "{\"mac\":\"aa:bb:cc:00:00:02\",\"ip\":\"127.0.0.3\",\"method\":\"single_neighbour\","
        "\"scores_kbps\":[0,0,0,0],\"chosen\":1,\"at\":M,\"history\":[[" + b_ms + ",1]]}],"
        "\"mesh_pairs\":[{\"key\":\"aa:bb:cc:00:00:01-aa:bb:cc:00:00:02\","
        "\"left_ip\":\"127.0.0.2\",\"right_ip\":\"127.0.0.3\",\"trained\":true}],"
        "\"trained_pairs\":[{\"key\":\"aa:bb:cc:00:00:01-aa:bb:cc:00:00:02\","
        "\"left\":{\"ip\":\"127.0.0.2\",\"tx_pattern\":1,\"rx_pattern\":2,\"registered\":true},"
        "\"right\":{\"ip\":\"127.0.0.3\",\"tx_pattern\":2,\"rx_pattern\":1,\"registered\":true},"
        "\"trained_at\":M,\"measurements_complete\":16,"
        "\"windows\":[[9," + first_at + ",10400,5100.75,1,1],[9," + second_at + ",0,0,0,0]],"
        "\"confirmed\":[[9,2,15250.5]],"
        "\"history\":[[" + trained_ms + ",9,15250.5,24000.25]],"
        "\"table\":["
        "[1000,100,10,500.25,200,20],[2000,101,10,1000.25,200,20],[3000,102,10,1500.25,200,20],"
        "[4000,103,10,2000.25,200,20],[5000,104,10,2500.25,200,20],[6000,105,10,3000.25,200,20],"
        "[7000,106,10,3500.25,200,20],[8000,107,10,4000.25,200,20],[9000,108,10,4500.25,200,20],"
        "[10000,109,10,5000.25,200,20],[11000,110,10,5500.25,200,20],[12000,111,10,6000.25,200,20],"
        "[13000,112,10,6500.25,200,20],[14000,113,10,7000.25,200,20],[15000,114,10,7500.25,200,20],"
        "[16000,115,10,8000.25,200,20]],\"reported_patterns\":[],"
        "\"chosen\":{\"index\":9,\"sum_ma_kbps\":15250.5},"
        "\"omni\":{\"sum_ma_kbps\":24000.25}}],"
        "\"failures\":{\"total\":1,\"by_kind\":{\"node_gone\":0,\"command_failed\":0,\"node_tool_failure\":1,"
        "\"training_cut_short\":0},\"recent\":[{\"kind\":\"node_tool_failure\",\"at\":M,\"node\":\"127.0.0.3\","
        "\"detail\":\"node 127.0.0.3 reported no statistics for aa:bb:cc:00:00:01\"}]}}\n";
    EXPECT_EQ(without_moments(text), expected);
}

// ---- A trained 64-node grid -----------------------------------------------

struct FileSeen {
    ino_t inode;
    struct timespec modified;
    std::string text;
};

FileSeen seen(const std::string &path)
{
    struct stat info {};
    EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
    return {info.st_ino, info.st_mtim, rig::read_file(path)};
}

bool same_write(const FileSeen &a, const FileSeen &b)
{
    return a.inode == b.inode && a.modified.tv_sec == b.modified.tv_sec && a.modified.tv_nsec == b.modified.tv_nsec;
}

// The text's `written` moment.
std::string written_moment(const std::string &text)
{
    static const std::regex written(R"("written":(\{[^{}]*\}))");
    std::smatch match;
    return std::regex_search(text, match, written) ? match[1].str() : std::string();
}

// The whole grid, with every pair's confirmation windows and history, in a
// compact file; left alone while nothing changed, written again with a new
// `written` and every other byte the same once the refresh period is over,
// and a change deep in the last table written at once.
TEST_F(StateFile, TrainedGridIsCompactAndWrittenOnlyWhenItChanged)
{
    rig::grid::build(&c);
    orvik_snapshot_info(&c, &options);
    const FileSeen first = seen(files.state_path);
    orvik_snapshot_info(&c, &options);
    EXPECT_TRUE(same_write(first, seen(files.state_path))) << "nothing changed: the file must be left alone";
    const json state = parse_strict(first.text);
    ASSERT_EQ(state.at("trained_pairs").size(), static_cast<std::size_t>(rig::grid::PAIRS));
    EXPECT_EQ(state.at("trained_pairs").at(0).at("history").size(), static_cast<std::size_t>(rig::grid::TRAININGS));
    EXPECT_EQ(state.at("trained_pairs").at(0).at("windows").size(),
              static_cast<std::size_t>(rig::grid::CONFIRM_WINDOWS));
    expect_state_matches(state, &c, options);
    EXPECT_LE(first.text.size(), 2048u * rig::grid::PAIRS) << "bytes per trained pair, everything else included";
    std::printf("state file of the trained 64-node grid: %zu bytes\n", first.text.size());

    orvik_state_file_set_refresh_ms(300);
    usleep(400 * 1000);
    orvik_snapshot_info(&c, &options);
    orvik_state_file_set_refresh_ms(0);
    const FileSeen refreshed = seen(files.state_path);
    EXPECT_FALSE(same_write(first, refreshed));
    EXPECT_NE(written_moment(refreshed.text), written_moment(first.text));
    EXPECT_EQ(std::regex_replace(refreshed.text, std::regex(R"("written":\{[^{}]*\})"), "W"),
              std::regex_replace(first.text, std::regex(R"("written":\{[^{}]*\})"), "W"));
    parse_strict(refreshed.text);

    // The oldest pair is listed last; its last entry's frame count changes.
    struct trained_mesh_pair *oldest = nullptr;
    SA_LIST_FOR_EACH(tmp, &c.trained_mesh_pair_list, struct trained_mesh_pair, list)
    {
        oldest = tmp;
    }
    ASSERT_NE(oldest, nullptr);
    oldest->txcs[ORVIK_TXCS_ENTRIES - 1].nframes_R = 123457;
    orvik_snapshot_info(&c, &options);
    const FileSeen changed = seen(files.state_path);
    EXPECT_FALSE(same_write(refreshed, changed));
    const json last_row = parse_strict(changed.text).at("trained_pairs").back().at("table").back();
    EXPECT_EQ(row_object(last_row).at("right_frames"), 123457);
}

// Beyond the tables the file is kept for, a document is still written whole
// and every change reaches the file.
TEST_F(StateFile, DocumentBeyondTheTablesIsStillWrittenWhole)
{
    constexpr int pairs = 800;
    for (int i = 0; i < pairs; ++i) {
        const rig::grid::Node l = rig::grid::node(i % 200);
        const rig::grid::Node r = rig::grid::node(i % 200 + 1);
        rig::grid::fill_sweep(rig::add_trained_pair(&c, l.ip, l.mac, r.ip, r.mac, 3, 3)->txcs, i);
    }
    orvik_snapshot_info(&c, &options);
    EXPECT_EQ(parse_strict(rig::read_file(files.state_path)).at("trained_pairs").size(),
              static_cast<std::size_t>(pairs));
    snprintf(c.training_time, sizeof c.training_time, "%s", "04:00:00");
    orvik_snapshot_info(&c, &options);
    const json state = parse_strict(rig::read_file(files.state_path));
    EXPECT_EQ(state.at("last_training"), "04:00:00");
    EXPECT_EQ(state.at("trained_pairs").size(), static_cast<std::size_t>(pairs));
}

// While a sweep runs, its pair's table is in the file as measured so far: a
// new measurement is written at once, even within the second in which an
// unchanged document is left alone.
TEST_F(StateFile, RunningSweepTableIsWrittenAsMeasured)
{
    using namespace rig::three_nodes;
    rig::add_ath(&c, IP_A, MAC_A, 1);
    rig::add_ath(&c, IP_B, MAC_B, 1);
    struct mesh_pair *mp = rig::add_mesh_pair(&c, IP_A, MAC_A, IP_B, MAC_B);
    orvik_observe_training_stage(1);
    orvik_observe_pair_training_start(mp);
    mp->txcs[0] = txcs{0, 0, 900.0f, 400.0f, 1000.0f, 500.25f, 100, 200, 10, 20};
    orvik_observe_training_step(mp, 0);
    orvik_snapshot_info(&c, &options);
    const std::string zero_row = "[0,0,0,0,0,0]";
    std::string pending;
    for (int i = 2; i < ORVIK_TXCS_ENTRIES; ++i)
        pending += "," + zero_row;
    const json first = parse_strict(rig::read_file(files.state_path)).at("training");
    EXPECT_EQ(first.at("steps_done"), 1);
    EXPECT_EQ(first.at("table").dump(), "[[1000,100,10,500.25,200,20]," + zero_row + pending + "]");
    // Entries not measured yet hold zeros, not reported patterns.
    EXPECT_EQ(first.at("reported_patterns").dump(), "[]");

    // The second measurement changes nothing but the table (its step is not
    // counted yet): the file must carry it now, not a second later.
    const FileSeen before = seen(files.state_path);
    mp->txcs[1] = txcs{1, 0, 1800.0f, 400.0f, 2000.0f, 750.5f, 101, 201, 11, 21};
    orvik_snapshot_info(&c, &options);
    const FileSeen after = seen(files.state_path);
    EXPECT_FALSE(same_write(before, after));
    const json second = parse_strict(after.text).at("training");
    EXPECT_EQ(second.at("steps_done"), 1);
    EXPECT_EQ(second.at("table").dump(), "[[1000,100,10,500.25,200,20],[2000,101,11,750.5,201,21]" + pending + "]");

    // A pair without a table shows none; the sweep's end takes the table away.
    struct txcs *entries = mp->txcs;
    mp->txcs = nullptr;
    orvik_snapshot_info(&c, &options);
    mp->txcs = entries;
    const json without = parse_strict(rig::read_file(files.state_path)).at("training");
    EXPECT_TRUE(without.at("in_progress").get<bool>());
    EXPECT_TRUE(without.at("table").is_null());
    orvik_observe_pair_training_end(mp);
    orvik_snapshot_info(&c, &options);
    const json ended = parse_strict(rig::read_file(files.state_path)).at("training");
    EXPECT_TRUE(ended.at("table").is_null());
    // The stage is still open: its one pair is done.
    EXPECT_EQ(ended.at("stage_pairs"), 1);
    EXPECT_EQ(ended.at("stage_pairs_done"), 1);
}

// A window is complete when no failure came between it and the window
// before, and counts in its combination's mean when it is a sweep window or
// a complete confirmation window; the confirmation windows count on past the
// sweep up to the planned total, and a training keeps at most 16 + 16
// windows. The running training's file shows its confirmation windows and
// what they make of their combination so far.
TEST_F(StateFile, WindowsAreCompleteWithoutFailuresAndConfirmationWindowsCountAsProgress)
{
    using namespace rig::three_nodes;
    struct mesh_pair *mp = rig::add_mesh_pair(&c, IP_A, MAC_A, IP_B, MAC_B);
    orvik_observe_pair_training_start(mp, 2);
    std::vector<bool> complete;
    std::vector<bool> counts;
    for (int k = 0; k < ORVIK_TXCS_ENTRIES; ++k) {
        mp->txcs[k].avg_bitrate_ma_L = 100.0f * static_cast<float>(k);
        mp->txcs[k].avg_bitrate_ma_R = 10.0f;
        if (k == 4)
            orvik_observe_missing_statistics(IP_B, MAC_A);
        orvik_observe_window(mp, k, false);
        orvik_observe_training_step(mp, k);
        complete.push_back(orvik_observed_window_complete());
        counts.push_back(orvik_observed_window_counts());
    }
    json training = written_state().at("training");
    EXPECT_EQ(training.at("steps"), 18);
    EXPECT_EQ(training.at("steps_done"), 16);
    EXPECT_TRUE(training.at("windows").empty());
    EXPECT_TRUE(training.at("confirmed").empty());
    orvik_observe_command_failure(IP_A, ORVIK_SET_PATTERN, ORVIK_COMMAND_FAILED);
    for (int w = 0; w < 3; ++w) {
        mp->txcs[10].avg_bitrate_ma_L = 1100.0f + 100.0f * static_cast<float>(w);
        orvik_observe_window(mp, 10, true);
        complete.push_back(orvik_observed_window_complete());
        counts.push_back(orvik_observed_window_counts());
    }
    training = written_state().at("training");
    EXPECT_EQ(training.at("steps_done"), 18) << "no further than planned";
    std::vector<bool> expected(ORVIK_TXCS_ENTRIES + 3, true);
    expected[4] = false;
    expected[ORVIK_TXCS_ENTRIES] = false;
    EXPECT_EQ(complete, expected);
    // The incomplete sweep window counts (it is the table's entry); the
    // incomplete confirmation window does not.
    std::vector<bool> expected_counts(ORVIK_TXCS_ENTRIES + 3, true);
    expected_counts[ORVIK_TXCS_ENTRIES] = false;
    EXPECT_EQ(counts, expected_counts);
    std::vector<std::pair<int, int>> written;
    for (const json &row : training.at("windows"))
        written.emplace_back(window_object(row).at("complete"), window_object(row).at("counted"));
    EXPECT_EQ(written, (std::vector<std::pair<int, int>>{{0, 0}, {1, 1}, {1, 1}}));
    // Entry 10: its sweep window (1000 + 10) and the two complete ones (1200 + 10, 1300 + 10).
    const json &confirmed = training.at("confirmed");
    ASSERT_EQ(confirmed.size(), 1u);
    EXPECT_EQ(confirmed.at(0).at(0), 10);
    EXPECT_EQ(confirmed.at(0).at(1), 3);
    EXPECT_FLOAT_EQ(confirmed.at(0).at(2).get<float>(), (1000.0f + 1200.0f + 1300.0f) / 3.0f + 10.0f);
    for (int w = 0; w < 40; ++w)
        orvik_observe_window(mp, 10, true);
    EXPECT_EQ(written_state().at("training").at("windows").size(), 16u);
    // The training's end hands its windows to the pair.
    orvik_observe_pair_training_end(mp);
    ASSERT_NE(orvik_observed_pair(mp->key), nullptr);
    EXPECT_EQ(orvik_observed_pair(mp->key)->windows.count, 32);
}

} // namespace
