// The JSON state file read back with a strict parser: every field against
// the coordinator's records and observations for a table of states, the
// failures operators must see, and a file that is complete and valid after
// every step of a training stage.
#include <chrono>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "files.h"
#include "orvik_command_transport.h"
#include "orvik_commander.h"
#include "orvik_coordinator_config.h"
#include "orvik_coordinator_state.h"
#include "orvik_mp_training.h"
#include "orvik_observations.h"
#include "orvik_paths.h"
#include "orvik_snapshot.h"
#include "orvik_state_file.h"
#include "orvik_training_stage.h"
#include "orvik_window_choice.h"
#include "orvik_utils.h"
#include "test_training_rig.h"
#include "trained_grid.h"

namespace {

using nlohmann::json;

// Parses strictly (no comments, no trailing commas); a failed test on
// anything else.
json parse_strict(const std::string &text)
{
    json parsed = json::parse(text, nullptr, /*allow_exceptions=*/false, /*ignore_comments=*/false);
    EXPECT_FALSE(parsed.is_discarded()) << "not strict JSON:\n" << text;
    return parsed;
}

void expect_moment(const json &value, const orvik_moment &moment, const std::string &what)
{
    if (!moment.set) {
        EXPECT_TRUE(value.is_null()) << what;
        return;
    }
    ASSERT_TRUE(value.is_object()) << what;
    EXPECT_EQ(value.at("local").get<std::string>(), moment.local) << what;
    EXPECT_EQ(value.at("uptime_ms").get<int64_t>(), moment.uptime_ms) << what;
}

void expect_pattern(const json &value, int32_t pattern, const std::string &what)
{
    if (pattern < 0)
        EXPECT_TRUE(value.is_null()) << what;
    else
        EXPECT_EQ(value.get<int32_t>(), pattern) << what;
}

struct ath *registered(struct coordinator *c, const std::string &mac)
{
    SA_LIST_FOR_EACH(a, &c->ath_list, struct ath, list)
    {
        if (mac == a->mac)
            return a;
    }
    return nullptr;
}

const json *node_entry(const json &state, const std::string &ip)
{
    for (const json &node : state.at("nodes"))
        if (node.at("ip") == ip)
            return &node;
    return nullptr;
}

// The column names of a table row, as every reader is told them.
const std::vector<std::string> TABLE_COLUMNS = {
    "left_pattern", "right_pattern", "left_bitrate_ma_kbps", "left_bitrate_exp_kbps",
    "left_frames", "left_feedbacks", "right_bitrate_ma_kbps", "right_bitrate_exp_kbps",
    "right_frames", "right_feedbacks", "sum_ma_kbps"};

// The column names of a window row.
const std::vector<std::string> WINDOW_COLUMNS = {"combination",          "left_pattern",          "right_pattern",
                                                 "at_ms",                "left_bitrate_ma_kbps",  "right_bitrate_ma_kbps",
                                                 "confirmation",         "complete"};

// A row as a member per column.
json named_row(const json &row, const std::vector<std::string> &columns)
{
    json named = json::object();
    EXPECT_EQ(row.size(), columns.size()) << row;
    for (std::size_t k = 0; k < columns.size() && k < row.size(); ++k)
        named[columns[k]] = row.at(k);
    return named;
}

json window_object(const json &row)
{
    return named_row(row, WINDOW_COLUMNS);
}

json row_object(const json &row)
{
    return named_row(row, TABLE_COLUMNS);
}

void expect_trained_pair(const json &pair, struct coordinator *c, const struct trained_mesh_pair *tmp)
{
    const std::string key = tmp->key;
    EXPECT_EQ(pair.at("key").get<std::string>(), key);
    struct end {
        const char *name;
        const char *mac;
        const char *ip;
        int32_t tx;
    };
    for (const end &e : {end{"left", tmp->mac_L, tmp->ip_L, tmp->tx_pattern_L},
                         end{"right", tmp->mac_R, tmp->ip_R, tmp->tx_pattern_R}}) {
        const json &side = pair.at(e.name);
        const std::string what = key + " " + e.name;
        EXPECT_EQ(side.at("mac").get<std::string>(), e.mac) << what;
        EXPECT_EQ(side.at("ip").get<std::string>(), e.ip) << what;
        EXPECT_EQ(side.at("tx_pattern").get<int32_t>(), e.tx) << what;
        struct ath *node = registered(c, e.mac);
        EXPECT_EQ(side.at("registered").get<bool>(), node != nullptr) << what;
        expect_pattern(side.at("rx_pattern"), node != nullptr ? node->rx_pattern : -1, what + " rx");
    }
    const orvik_pair_observation *observed = orvik_observed_pair(tmp->key);
    expect_moment(pair.at("trained_at"), observed != nullptr ? observed->trained_at : orvik_moment{}, key);
    if (observed == nullptr) {
        EXPECT_TRUE(pair.at("windows").is_null()) << key;
    } else {
        const json &windows = pair.at("windows");
        ASSERT_EQ(windows.size(), static_cast<std::size_t>(observed->windows.count)) << key;
        for (std::size_t i = 0; i < windows.size(); ++i) {
            const orvik_window_observation &seen = observed->windows.window[i];
            const json row = window_object(windows.at(i));
            const std::string what = key + " window " + std::to_string(i);
            EXPECT_EQ(row.at("combination"), seen.combination) << what;
            EXPECT_EQ(row.at("left_pattern"), seen.combination % 4) << what;
            EXPECT_EQ(row.at("right_pattern"), seen.combination / 4) << what;
            EXPECT_EQ(row.at("at_ms"), seen.at_ms) << what;
            EXPECT_EQ(row.at("left_bitrate_ma_kbps").get<double>(), static_cast<double>(seen.rate_L)) << what;
            EXPECT_EQ(row.at("right_bitrate_ma_kbps").get<double>(), static_cast<double>(seen.rate_R)) << what;
            EXPECT_EQ(row.at("confirmation"), seen.confirmation) << what;
            EXPECT_EQ(row.at("complete"), seen.complete) << what;
        }
    }
    const json &table = pair.at("table");
    ASSERT_EQ(table.size(), static_cast<std::size_t>(ORVIK_TXCS_ENTRIES)) << key;
    int chosen = -1;
    for (int i = 0; i < ORVIK_TXCS_ENTRIES; ++i) {
        const struct txcs &entry = tmp->txcs[i];
        const json row = row_object(table.at(static_cast<std::size_t>(i)));
        const std::string what = key + " entry " + std::to_string(i);
        EXPECT_EQ(row.at("left_pattern").get<int32_t>(), entry.pattern_L) << what;
        EXPECT_EQ(row.at("right_pattern").get<int32_t>(), entry.pattern_R) << what;
        EXPECT_EQ(row.at("left_bitrate_ma_kbps").get<double>(), static_cast<double>(entry.avg_bitrate_ma_L)) << what;
        EXPECT_EQ(row.at("left_bitrate_exp_kbps").get<double>(), static_cast<double>(entry.avg_bitrate_L)) << what;
        EXPECT_EQ(row.at("left_frames").get<int32_t>(), entry.nframes_L) << what;
        EXPECT_EQ(row.at("left_feedbacks").get<int32_t>(), entry.nfeedback_L) << what;
        EXPECT_EQ(row.at("right_bitrate_ma_kbps").get<double>(), static_cast<double>(entry.avg_bitrate_ma_R)) << what;
        EXPECT_EQ(row.at("right_bitrate_exp_kbps").get<double>(), static_cast<double>(entry.avg_bitrate_R)) << what;
        EXPECT_EQ(row.at("right_frames").get<int32_t>(), entry.nframes_R) << what;
        EXPECT_EQ(row.at("right_feedbacks").get<int32_t>(), entry.nfeedback_R) << what;
        EXPECT_EQ(row.at("sum_ma_kbps").get<double>(),
                  static_cast<double>(entry.avg_bitrate_ma_L + entry.avg_bitrate_ma_R))
            << what;
        if (chosen < 0 && entry.pattern_L == tmp->tx_pattern_L && entry.pattern_R == tmp->tx_pattern_R)
            chosen = i;
    }
    const json &choice = pair.at("chosen");
    expect_pattern(choice.at("index"), chosen, key + " chosen");
    EXPECT_EQ(choice.at("left_pattern").get<int32_t>(), tmp->tx_pattern_L) << key;
    EXPECT_EQ(choice.at("right_pattern").get<int32_t>(), tmp->tx_pattern_R) << key;
    if (chosen >= 0)
        EXPECT_EQ(choice.at("sum_ma_kbps").get<double>(),
                  row_object(table.at(static_cast<std::size_t>(chosen))).at("sum_ma_kbps"))
            << key;
    else
        EXPECT_TRUE(choice.at("sum_ma_kbps").is_null()) << key;
    EXPECT_EQ(pair.at("omni").at("index").get<int>(), ORVIK_BENCH_ENTRY) << key;
    EXPECT_EQ(pair.at("omni").at("sum_ma_kbps").get<double>(),
              static_cast<double>(tmp->txcs[ORVIK_BENCH_ENTRY].avg_bitrate_ma_L +
                                  tmp->txcs[ORVIK_BENCH_ENTRY].avg_bitrate_ma_R))
        << key;
}

// Every field of the file against the records it was written from.
void expect_state_matches(const json &state, struct coordinator *c, const coordinator_options &options)
{
    ASSERT_TRUE(state.is_object());
    EXPECT_EQ(state.at("format"), "orvik-state");
    EXPECT_EQ(state.at("format_version"), 2);
    EXPECT_EQ(state.at("program_version"), "2.11 (B251017.0000)");
    EXPECT_EQ(state.at("table_columns"), json(TABLE_COLUMNS));
    EXPECT_EQ(state.at("window_columns"), json(WINDOW_COLUMNS));
    EXPECT_EQ(state.at("training").at("stage_pairs").get<int32_t>(), orvik_observed()->stage_pairs);
    EXPECT_EQ(state.at("training").at("stage_pairs_done").get<int32_t>(), orvik_observed()->stage_pairs_done);
    if (!orvik_observed()->training.in_progress) {
        EXPECT_TRUE(state.at("training").at("table").is_null());
        EXPECT_TRUE(state.at("training").at("windows").is_null());
    }
    EXPECT_TRUE(state.at("written").at("local").is_string());
    EXPECT_GE(state.at("written").at("uptime_ms").get<int64_t>(), orvik_observed()->started.uptime_ms);
    expect_moment(state.at("coordinator_started"), orvik_observed()->started, "coordinator_started");

    const json &settings = state.at("settings");
    EXPECT_EQ(settings.at("broadcast_address").get<std::string>(), options.broadcast_address);
    EXPECT_EQ(settings.at("broadcast_port").get<int>(), options.broadcast_port);
    EXPECT_EQ(settings.at("training_hour").get<int>(), options.training_start_hour);
    EXPECT_EQ(settings.at("training_frequency_minutes").get<int>(), options.training_frequency_minutes);
    if (c->training_time[0] == '\0')
        EXPECT_TRUE(state.at("last_training").is_null());
    else
        EXPECT_EQ(state.at("last_training").get<std::string>(), c->training_time);

    expect_moment(state.at("discovery").at("last"), orvik_observed()->last_discovery, "discovery");
    EXPECT_EQ(state.at("discovery").at("interfaces").get<int>(), c->ath_count);

    // Every registered interface under its node, every observed node listed.
    std::size_t interfaces = 0;
    for (const json &node : state.at("nodes")) {
        const std::string ip = node.at("ip");
        const orvik_node_observation *observed = orvik_observed_node(ip.c_str());
        EXPECT_EQ(node.at("answering").get<bool>(), observed != nullptr && observed->answering) << ip;
        EXPECT_EQ(node.at("failed_commands").get<int>(), observed != nullptr ? observed->failed_commands : 0) << ip;
        expect_moment(node.at("last_seen"), observed != nullptr ? observed->last_seen : orvik_moment{}, ip);
        bool is_registered = false;
        for (const json &interface : node.at("interfaces")) {
            struct ath *a = registered(c, interface.at("mac"));
            ASSERT_NE(a, nullptr) << interface;
            EXPECT_EQ(ip, a->ip);
            EXPECT_EQ(interface.at("mesh_node").get<bool>(), a->is_mesh_node);
            EXPECT_EQ(interface.at("radio_index").get<int>(), a->radioidx);
            EXPECT_EQ(interface.at("eth_index").get<int>(), a->eth_index);
            EXPECT_EQ(interface.at("neighbours").get<int>(), a->neighbour_count);
            expect_pattern(interface.at("rx_pattern"), a->rx_pattern, ip);
            is_registered = true;
            ++interfaces;
        }
        EXPECT_EQ(node.at("registered").get<bool>(), is_registered) << ip;
    }
    EXPECT_EQ(interfaces, static_cast<std::size_t>(c->ath_count));
    for (int32_t i = 0; i < orvik_observed()->node_count; ++i)
        EXPECT_NE(node_entry(state, orvik_observed()->nodes[i].ip), nullptr) << orvik_observed()->nodes[i].ip;

    const json &selection = state.at("receive_selection");
    ASSERT_EQ(selection.size(), static_cast<std::size_t>(orvik_observed()->rx_count));
    for (int32_t i = 0; i < orvik_observed()->rx_count; ++i) {
        const orvik_rx_observation &rx = orvik_observed()->rx[i];
        const json &entry = selection.at(static_cast<std::size_t>(i));
        EXPECT_EQ(entry.at("mac").get<std::string>(), rx.mac);
        EXPECT_EQ(entry.at("ip").get<std::string>(), rx.ip);
        EXPECT_EQ(entry.at("method"), rx.single_neighbour ? "single_neighbour" : "scores");
        ASSERT_EQ(entry.at("scores_kbps").size(), 4u);
        for (int p = 0; p < ORVIK_PATTERN_COUNT; ++p)
            EXPECT_EQ(entry.at("scores_kbps").at(static_cast<std::size_t>(p)).get<double>(),
                      static_cast<double>(rx.scores[p]));
        EXPECT_EQ(entry.at("chosen").get<int>(), rx.chosen);
        expect_moment(entry.at("at"), rx.at, rx.mac);
    }

    const json &pairs = state.at("mesh_pairs");
    std::size_t i = 0;
    SA_LIST_FOR_EACH(mp, &c->mesh_pair_list, struct mesh_pair, list)
    {
        ASSERT_LT(i, pairs.size());
        const json &pair = pairs.at(i++);
        EXPECT_EQ(pair.at("key").get<std::string>(), mp->key);
        EXPECT_EQ(pair.at("left_mac").get<std::string>(), mp->mac_L);
        EXPECT_EQ(pair.at("left_ip").get<std::string>(), mp->ip_L);
        EXPECT_EQ(pair.at("right_mac").get<std::string>(), mp->mac_R);
        EXPECT_EQ(pair.at("right_ip").get<std::string>(), mp->ip_R);
        EXPECT_EQ(pair.at("trained").get<bool>(), mp->trained);
    }
    EXPECT_EQ(i, pairs.size());

    const json &trained = state.at("trained_pairs");
    i = 0;
    SA_LIST_FOR_EACH(tmp, &c->trained_mesh_pair_list, struct trained_mesh_pair, list)
    {
        ASSERT_LT(i, trained.size());
        expect_trained_pair(trained.at(i++), c, tmp);
    }
    EXPECT_EQ(i, trained.size());

    const json &failures = state.at("failures");
    EXPECT_EQ(failures.at("total").get<int64_t>(), orvik_observed()->failure_total);
    std::size_t kept = 0;
    for (const orvik_failure *f = orvik_observed_failure(0); f != nullptr; f = orvik_observed_failure(++kept)) {
        ASSERT_LT(kept, failures.at("recent").size());
        const json &entry = failures.at("recent").at(kept);
        EXPECT_EQ(entry.at("kind").get<std::string>(), orvik_failure_kind_name(f->kind));
        EXPECT_EQ(entry.at("detail").get<std::string>(), f->detail);
        expect_moment(entry.at("at"), f->at, f->detail);
        if (f->node_ip[0] == '\0')
            EXPECT_TRUE(entry.at("node").is_null());
        else
            EXPECT_EQ(entry.at("node").get<std::string>(), f->node_ip);
    }
    EXPECT_EQ(kept, failures.at("recent").size());
}

// A table whose every value differs, some with fractions.
void fill_table(struct txcs *table, float base)
{
    for (int i = 0; i < ORVIK_TXCS_ENTRIES; ++i) {
        table[i].pattern_L = i % 4;
        table[i].pattern_R = i / 4;
        table[i].avg_bitrate_ma_L = base + 10.0f * static_cast<float>(i) + 0.5f;
        table[i].avg_bitrate_ma_R = base + 7.0f * static_cast<float>(i);
        table[i].avg_bitrate_L = base + static_cast<float>(i) + 0.25f;
        table[i].avg_bitrate_R = base - static_cast<float>(i);
        table[i].nframes_L = 100 + i;
        table[i].nframes_R = 200 + i;
        table[i].nfeedback_L = 2 + i;
        table[i].nfeedback_R = 3 + i;
    }
}

class StateFile : public ::testing::Test {
  protected:
    void SetUp() override
    {
        log_init(0);
        ASSERT_TRUE(files.create());
        fresh_coordinator(&c);
        orvik_observations_reset();
        snprintf(options.broadcast_address, sizeof options.broadcast_address, "%s", "198.18.0.255");
        options.broadcast_port = 12101;
        options.training_start_hour = 3;
        options.training_frequency_minutes = 60;
    }
    void TearDown() override
    {
        release_coordinator(&c);
        ASSERT_TRUE(files.remove());
    }

    json written_state()
    {
        orvik_snapshot_info(&c, &options);
        return parse_strict(rig::read_file(files.state_path));
    }

    StatusFileDir files;
    struct coordinator c {};
    coordinator_options options {};
};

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
    // Nothing listens there: the connection is refused at once.
    const char *dead = "127.0.0.9";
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

// Two nodes, one pair trained in a stage of one, a receive choice by scores
// and one by the single neighbour, and a node that reported no statistics.
// Entry 9 holds the patterns in use (left 1, right 2), not the best sum.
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
    orvik_observe_pair_training_start(mp);
    for (int step = 0; step < ORVIK_TXCS_ENTRIES; ++step)
        orvik_observe_training_step(mp, step);
    orvik_observe_pair_training_end(mp);
    orvik_observe_training_stage(0);
    struct txcs *table = rig::add_trained_pair(&c, IP_A, MAC_A, IP_B, MAC_B, 1, 2)->txcs;
    for (int i = 0; i < ORVIK_TXCS_ENTRIES; ++i) {
        table[i] = txcs{i % 4, i / 4, 900.0f * static_cast<float>(i + 1), 400.0f,
                        1000.0f * static_cast<float>(i + 1), 500.0f * static_cast<float>(i + 1) + 0.25f,
                        100 + i, 200, 10, 20};
    }
    a->rx_score[0] = 1500.0f;
    a->rx_score[1] = -250.5f;
    a->rx_score[3] = 75.0f;
    orvik_observe_rx_choice(a, false);
    orvik_observe_rx_choice(b, true);
    snprintf(c.training_time, sizeof c.training_time, "%s", "03:00:01");
    orvik_observe_missing_statistics(IP_B, MAC_A);

    orvik_snapshot_info(&c, &options);
    const std::string text = rig::read_file(files.state_path);
    parse_strict(text);
    const std::string expected =
        "{\"format\":\"orvik-state\",\"format_version\":2,\"program_version\":\"2.11 (B251017.0000)\","
        "\"table_columns\":[\"left_pattern\",\"right_pattern\",\"left_bitrate_ma_kbps\",\"left_bitrate_exp_kbps\","
        "\"left_frames\",\"left_feedbacks\",\"right_bitrate_ma_kbps\",\"right_bitrate_exp_kbps\",\"right_frames\","
        "\"right_feedbacks\",\"sum_ma_kbps\"],"
        "\"window_columns\":[\"combination\",\"left_pattern\",\"right_pattern\",\"at_ms\","
        "\"left_bitrate_ma_kbps\",\"right_bitrate_ma_kbps\",\"confirmation\",\"complete\"],"
        "\"written\":M,\"coordinator_started\":M,\"settings\":S,\"last_training\":\"03:00:01\","
        "\"training\":{\"in_progress\":false,\"pair\":null,\"steps_done\":0,\"steps\":16,\"started\":M,"
        "\"stage_pairs\":0,\"stage_pairs_done\":0,\"table\":null,\"windows\":null},"
        "\"discovery\":{\"last\":M,\"interfaces\":2},"
        "\"nodes\":[{\"ip\":\"127.0.0.3\",\"registered\":true,\"answering\":true,\"last_seen\":M,"
        "\"failed_commands\":0,\"last_failed_command\":null,\"interfaces\":[{\"mac\":\"aa:bb:cc:00:00:02\","
        "\"mesh_node\":true,\"radio_index\":2,\"eth_index\":0,\"neighbours\":1,\"rx_pattern\":1}]},"
        "{\"ip\":\"127.0.0.2\",\"registered\":true,\"answering\":true,\"last_seen\":M,"
        "\"failed_commands\":0,\"last_failed_command\":null,\"interfaces\":[{\"mac\":\"aa:bb:cc:00:00:01\","
        "\"mesh_node\":true,\"radio_index\":2,\"eth_index\":0,\"neighbours\":1,\"rx_pattern\":2}]}],"
        "\"receive_selection\":[{\"mac\":\"aa:bb:cc:00:00:01\",\"ip\":\"127.0.0.2\",\"method\":\"scores\","
        "\"scores_kbps\":[1500,-250.5,0,75],\"chosen\":2,\"at\":M},"
        "{\"mac\":\"aa:bb:cc:00:00:02\",\"ip\":\"127.0.0.3\",\"method\":\"single_neighbour\","
        "\"scores_kbps\":[0,0,0,0],\"chosen\":1,\"at\":M}],"
        "\"mesh_pairs\":[{\"key\":\"aa:bb:cc:00:00:01-aa:bb:cc:00:00:02\",\"left_mac\":\"aa:bb:cc:00:00:01\","
        "\"left_ip\":\"127.0.0.2\",\"right_mac\":\"aa:bb:cc:00:00:02\",\"right_ip\":\"127.0.0.3\",\"trained\":true}],"
        "\"trained_pairs\":[{\"key\":\"aa:bb:cc:00:00:01-aa:bb:cc:00:00:02\","
        "\"left\":{\"mac\":\"aa:bb:cc:00:00:01\",\"ip\":\"127.0.0.2\",\"tx_pattern\":1,\"rx_pattern\":2,"
        "\"registered\":true},"
        "\"right\":{\"mac\":\"aa:bb:cc:00:00:02\",\"ip\":\"127.0.0.3\",\"tx_pattern\":2,\"rx_pattern\":1,"
        "\"registered\":true},"
        "\"trained_at\":M,\"measurements_complete\":16,\"windows\":[],\"table\":["
        "[0,0,1000,900,100,10,500.25,400,200,20,1500.25],[1,0,2000,1800,101,10,1000.25,400,200,20,3000.25],"
        "[2,0,3000,2700,102,10,1500.25,400,200,20,4500.25],[3,0,4000,3600,103,10,2000.25,400,200,20,6000.25],"
        "[0,1,5000,4500,104,10,2500.25,400,200,20,7500.25],[1,1,6000,5400,105,10,3000.25,400,200,20,9000.25],"
        "[2,1,7000,6300,106,10,3500.25,400,200,20,10500.25],[3,1,8000,7200,107,10,4000.25,400,200,20,12000.25],"
        "[0,2,9000,8100,108,10,4500.25,400,200,20,13500.25],[1,2,10000,9000,109,10,5000.25,400,200,20,15000.25],"
        "[2,2,11000,9900,110,10,5500.25,400,200,20,16500.25],[3,2,12000,10800,111,10,6000.25,400,200,20,18000.25],"
        "[0,3,13000,11700,112,10,6500.25,400,200,20,19500.25],[1,3,14000,12600,113,10,7000.25,400,200,20,21000.25],"
        "[2,3,15000,13500,114,10,7500.25,400,200,20,22500.25],[3,3,16000,14400,115,10,8000.25,400,200,20,24000.25]],"
        "\"chosen\":{\"index\":9,\"left_pattern\":1,\"right_pattern\":2,\"sum_ma_kbps\":15000.25},"
        "\"omni\":{\"index\":15,\"pattern\":3,\"sum_ma_kbps\":24000.25}}],"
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

// The whole grid in a compact file, left alone while nothing changed, its
// time of writing refreshed a second later with every other byte the same,
// and a change deep in the last table written at once.
TEST_F(StateFile, TrainedGridIsCompactAndWrittenOnlyWhenItChanged)
{
    rig::grid::build(&c);
    // Two snapshots well within a second of the write: the second leaves the
    // file alone. (A slow machine or emulator may need another try.)
    FileSeen first{};
    bool within_a_second = false;
    for (int attempt = 0; attempt < 3 && !within_a_second; ++attempt) {
        unlink(files.state_path.c_str());
        const auto start = std::chrono::steady_clock::now();
        orvik_snapshot_info(&c, &options);
        first = seen(files.state_path);
        orvik_snapshot_info(&c, &options);
        const FileSeen again = seen(files.state_path);
        within_a_second = std::chrono::steady_clock::now() - start < std::chrono::milliseconds(900);
        if (within_a_second) {
            EXPECT_TRUE(same_write(first, again)) << "nothing changed: the file must be left alone";
        }
    }
    ASSERT_TRUE(within_a_second);
    const json state = parse_strict(first.text);
    ASSERT_EQ(state.at("trained_pairs").size(), static_cast<std::size_t>(rig::grid::PAIRS));
    expect_state_matches(state, &c, options);
    EXPECT_LT(first.text.size(), 256u * 1024);
    EXPECT_LE(first.text.size(), 2048u * rig::grid::PAIRS) << "bytes per trained pair, everything else included";
    std::printf("state file of the trained 64-node grid: %zu bytes\n", first.text.size());

    usleep(1100 * 1000);
    orvik_snapshot_info(&c, &options);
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
    const std::string zero_row = "[0,0,0,0,0,0,0,0,0,0,0]";
    std::string pending;
    for (int i = 2; i < ORVIK_TXCS_ENTRIES; ++i)
        pending += "," + zero_row;
    const json first = parse_strict(rig::read_file(files.state_path)).at("training");
    EXPECT_EQ(first.at("steps_done"), 1);
    EXPECT_EQ(first.at("table").dump(), "[[0,0,1000,900,100,10,500.25,400,200,20,1500.25]," + zero_row + pending + "]");

    // The second measurement changes nothing but the table (its step is not
    // counted yet): the file must carry it now, not a second later.
    const FileSeen before = seen(files.state_path);
    mp->txcs[1] = txcs{1, 0, 1800.0f, 400.0f, 2000.0f, 750.5f, 101, 201, 11, 21};
    orvik_snapshot_info(&c, &options);
    const FileSeen after = seen(files.state_path);
    EXPECT_FALSE(same_write(before, after));
    const json second = parse_strict(after.text).at("training");
    EXPECT_EQ(second.at("steps_done"), 1);
    EXPECT_EQ(second.at("table").dump(), "[[0,0,1000,900,100,10,500.25,400,200,20,1500.25],"
                                         "[1,0,2000,1800,101,11,750.5,400,201,21,2750.5]" +
                                             pending + "]");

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
// before; the confirmation windows count on past the sweep up to the planned
// total, and a training keeps at most 16 + 16 windows.
TEST_F(StateFile, WindowsAreCompleteWithoutFailuresAndConfirmationWindowsCountAsProgress)
{
    using namespace rig::three_nodes;
    struct mesh_pair *mp = rig::add_mesh_pair(&c, IP_A, MAC_A, IP_B, MAC_B);
    orvik_observe_pair_training_start(mp, 2);
    std::vector<bool> complete;
    for (int k = 0; k < ORVIK_TXCS_ENTRIES; ++k) {
        if (k == 4)
            orvik_observe_missing_statistics(IP_B, MAC_A);
        orvik_observe_window(mp, k, false);
        orvik_observe_training_step(mp, k);
        complete.push_back(orvik_observed_window_complete());
    }
    json training = written_state().at("training");
    EXPECT_EQ(training.at("steps"), 18);
    EXPECT_EQ(training.at("steps_done"), 16);
    orvik_observe_command_failure(IP_A, ORVIK_SET_PATTERN, ORVIK_COMMAND_FAILED);
    for (int w = 0; w < 3; ++w) {
        orvik_observe_window(mp, 10, true);
        complete.push_back(orvik_observed_window_complete());
    }
    training = written_state().at("training");
    EXPECT_EQ(training.at("steps_done"), 18) << "no further than planned";
    std::vector<bool> written;
    for (const json &row : training.at("windows"))
        written.push_back(window_object(row).at("complete").get<bool>());
    std::vector<bool> expected(ORVIK_TXCS_ENTRIES + 3, true);
    expected[4] = false;
    expected[ORVIK_TXCS_ENTRIES] = false;
    EXPECT_EQ(complete, expected);
    EXPECT_EQ(written, expected);
    for (int w = 0; w < 40; ++w)
        orvik_observe_window(mp, 10, true);
    EXPECT_EQ(written_state().at("training").at("windows").size(), 32u);
    // The training's end hands its windows to the pair.
    orvik_observe_pair_training_end(mp);
    ASSERT_NE(orvik_observed_pair(mp->key), nullptr);
    EXPECT_EQ(orvik_observed_pair(mp->key)->windows.count, 32);
}

// ---- During a training stage ------------------------------------------------

rig::Statistics pattern_two_best(const std::string &, int own, int)
{
    return rig::Statistics{own, 1000 + own, own == 2 ? 900 : 100 + own};
}

// The sweep's rows as the fake nodes report them: each end's pattern, its
// exponential average 1000 + pattern, 100 frames, 10 feedbacks, and a moving
// average of 900 at pattern 2 and 100 + pattern elsewhere.
const std::vector<std::string> SWEEP_ROWS = {
    "[0,0,100,1000,100,10,100,1000,100,10,200]", "[1,0,101,1001,100,10,100,1000,100,10,201]",
    "[2,0,900,1002,100,10,100,1000,100,10,1000]", "[3,0,103,1003,100,10,100,1000,100,10,203]",
    "[0,1,100,1000,100,10,101,1001,100,10,201]", "[1,1,101,1001,100,10,101,1001,100,10,202]",
    "[2,1,900,1002,100,10,101,1001,100,10,1001]", "[3,1,103,1003,100,10,101,1001,100,10,204]",
    "[0,2,100,1000,100,10,900,1002,100,10,1000]", "[1,2,101,1001,100,10,900,1002,100,10,1001]",
    "[2,2,900,1002,100,10,900,1002,100,10,1800]", "[3,2,103,1003,100,10,900,1002,100,10,1003]",
    "[0,3,100,1000,100,10,103,1003,100,10,203]", "[1,3,101,1001,100,10,103,1003,100,10,204]",
    "[2,3,900,1002,100,10,103,1003,100,10,1003]", "[3,3,103,1003,100,10,103,1003,100,10,206]",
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
            EXPECT_EQ(table.at(i).dump(), i < step ? SWEEP_ROWS[i] : "[0,0,0,0,0,0,0,0,0,0,0]") << step << " " << i;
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
    // w windows measured so far.
    for (std::size_t w = 1; w < seen.size(); ++w) {
        const json &training = seen[w].at("training");
        EXPECT_TRUE(training.at("in_progress").get<bool>()) << w;
        EXPECT_EQ(training.at("steps"), 20) << w;
        EXPECT_EQ(training.at("steps_done").get<std::size_t>(), w);
        EXPECT_EQ(training.at("windows").size(), w);
    }
    // Mid-confirmation: the second extra window, 2-3, is the latest row.
    const json latest = window_object(seen[18].at("training").at("windows").at(17));
    EXPECT_EQ(latest.at("combination"), 14);
    EXPECT_EQ(latest.at("confirmation"), true);
    EXPECT_EQ(latest.at("left_bitrate_ma_kbps"), rate(2, 17));

    const json state = parse_strict(rig::read_file(files.state_path));
    expect_state_matches(state, &c, options);
    ASSERT_EQ(state.at("trained_pairs").size(), 1u);
    const json &pair = state.at("trained_pairs").at(0);
    const json &windows = pair.at("windows");
    ASSERT_EQ(windows.size(), 20u);
    const int confirmed[] = {10, 14, 11, 11};
    int64_t previous_at = 0;
    for (int w = 0; w < 20; ++w) {
        const json row = window_object(windows.at(static_cast<std::size_t>(w)));
        const int k = w < 16 ? w : confirmed[w - 16];
        const std::string what = "window " + std::to_string(w);
        EXPECT_EQ(row.at("combination"), k) << what;
        EXPECT_EQ(row.at("left_pattern"), k % 4) << what;
        EXPECT_EQ(row.at("right_pattern"), k / 4) << what;
        EXPECT_EQ(row.at("confirmation"), w >= 16) << what;
        EXPECT_EQ(row.at("complete"), w != 18) << what;
        EXPECT_EQ(row.at("left_bitrate_ma_kbps"), rate(k % 4, w)) << what;
        // The right end's entry was cleared before its window: nothing reported, nothing shown.
        EXPECT_EQ(row.at("right_bitrate_ma_kbps"), w == 18 ? 0 : rate(k / 4, w)) << what;
        EXPECT_GE(row.at("at_ms").get<int64_t>(), previous_at) << what;
        previous_at = row.at("at_ms").get<int64_t>();
    }
    EXPECT_LT(previous_at, 60 * 1000);
    // The table holds the windows' means: 2-3 (14) over its sweep window and its extra one.
    const json entry = row_object(pair.at("table").at(14));
    EXPECT_EQ(entry.at("left_bitrate_ma_kbps"), (rate(2, 14) + rate(2, 17)) / 2.0);
    // The sweep's measurements were all complete; the window without statistics is a failure.
    EXPECT_EQ(pair.at("measurements_complete"), 16);
    EXPECT_EQ(state.at("failures").at("by_kind").at("node_tool_failure"), 1);
    EXPECT_EQ(state.at("training").at("steps"), 16);
    EXPECT_TRUE(state.at("training").at("windows").is_null());
}

} // namespace
