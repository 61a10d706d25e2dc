// The JSON state file read back with a strict parser: every field against
// the coordinator's records and observations for a table of states, the
// failures operators must see, and a file that is complete and valid after
// every step of a training stage.
#include <chrono>
#include <cstring>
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
#include "orvik_meshpair.h"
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

// The column names of each kind of row, as every reader is told them.
const std::vector<std::string> TABLE_COLUMNS = {"left_bitrate_ma_kbps",  "left_frames",  "left_feedbacks",
                                                "right_bitrate_ma_kbps", "right_frames", "right_feedbacks"};
const std::vector<std::string> WINDOW_COLUMNS = {"combination",           "at_ms",    "left_bitrate_ma_kbps",
                                                 "right_bitrate_ma_kbps", "complete", "counted"};
const std::vector<std::string> CONFIRMED_COLUMNS = {"combination", "windows_counted", "mean_sum_ma_kbps"};
const std::vector<std::string> HISTORY_COLUMNS = {"at_ms", "combination", "sum_ma_kbps", "omni_sum_ma_kbps"};
const std::vector<std::string> RX_HISTORY_COLUMNS = {"at_ms", "chosen"};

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

// The pair's observed windows of one combination, in the order measured.
std::vector<orvik_window_observation> windows_of(const orvik_pair_observation *observed, int combination)
{
    std::vector<orvik_window_observation> found;
    for (int32_t i = 0; observed != nullptr && i < observed->windows.count; ++i)
        if (observed->windows.window[i].combination == combination)
            found.push_back(observed->windows.window[i]);
    return found;
}

bool measured_again(const std::vector<orvik_window_observation> &windows)
{
    for (const orvik_window_observation &w : windows)
        if (w.confirmation)
            return true;
    return false;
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
        EXPECT_EQ(key.find(e.mac), std::string(e.name) == "left" ? 0u : key.size() - std::strlen(e.mac)) << what;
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
        EXPECT_TRUE(pair.at("confirmed").is_null()) << key;
    } else {
        // The confirmation windows, in the order measured.
        const json &windows = pair.at("windows");
        std::size_t row = 0;
        for (int32_t i = 0; i < observed->windows.count; ++i) {
            const orvik_window_observation &seen = observed->windows.window[i];
            if (!seen.confirmation)
                continue;
            ASSERT_LT(row, windows.size()) << key;
            const json named = window_object(windows.at(row++));
            const std::string what = key + " window " + std::to_string(i);
            EXPECT_EQ(named.at("combination"), seen.combination) << what;
            EXPECT_EQ(named.at("at_ms"), seen.at_ms) << what;
            EXPECT_EQ(named.at("left_bitrate_ma_kbps").get<double>(), static_cast<double>(seen.rate_L)) << what;
            EXPECT_EQ(named.at("right_bitrate_ma_kbps").get<double>(), static_cast<double>(seen.rate_R)) << what;
            EXPECT_EQ(named.at("complete"), seen.complete ? 1 : 0) << what;
            EXPECT_EQ(named.at("counted"), seen.counted ? 1 : 0) << what;
        }
        EXPECT_EQ(row, windows.size()) << key;
        // Each combination measured again: its windows counted and the mean
        // the coordinator put in its table.
        const json &confirmed = pair.at("confirmed");
        std::size_t k = 0;
        for (int combination = 0; combination < ORVIK_TXCS_ENTRIES; ++combination) {
            const std::vector<orvik_window_observation> own = windows_of(observed, combination);
            if (!measured_again(own))
                continue;
            ASSERT_LT(k, confirmed.size()) << key;
            const json named = named_row(confirmed.at(k++), CONFIRMED_COLUMNS);
            int counted = 0;
            for (const orvik_window_observation &w : own)
                counted += w.counted ? 1 : 0;
            EXPECT_EQ(named.at("combination"), combination) << key;
            EXPECT_EQ(named.at("windows_counted"), counted) << key << " " << combination;
            EXPECT_EQ(named.at("mean_sum_ma_kbps").get<double>(),
                      static_cast<double>(tmp->txcs[combination].avg_bitrate_ma_L +
                                          tmp->txcs[combination].avg_bitrate_ma_R))
                << key << " " << combination;
        }
        EXPECT_EQ(k, confirmed.size()) << key;
        const json &history = pair.at("history");
        ASSERT_EQ(history.size(), static_cast<std::size_t>(observed->history_count)) << key;
        for (int32_t h = 0; h < observed->history_count; ++h) {
            const orvik_training_record &record = observed->history[h];
            const json named = named_row(history.at(static_cast<std::size_t>(h)), HISTORY_COLUMNS);
            EXPECT_EQ(named.at("at_ms"), record.at_ms) << key;
            expect_pattern(named.at("combination"), record.combination, key + " history");
            if (record.combination >= 0) {
                EXPECT_EQ(named.at("sum_ma_kbps").get<double>(), static_cast<double>(record.chosen_kbps)) << key;
            }
            EXPECT_EQ(named.at("omni_sum_ma_kbps").get<double>(), static_cast<double>(record.omni_kbps)) << key;
        }
    }
    const json &table = pair.at("table");
    ASSERT_EQ(table.size(), static_cast<std::size_t>(ORVIK_TXCS_ENTRIES)) << key;
    int chosen = -1;
    std::size_t reported = 0;
    for (int i = 0; i < ORVIK_TXCS_ENTRIES; ++i) {
        const struct txcs &entry = tmp->txcs[i];
        const json row = row_object(table.at(static_cast<std::size_t>(i)));
        const std::string what = key + " entry " + std::to_string(i);
        // A combination measured again shows its sweep window; the table holds the mean.
        const std::vector<orvik_window_observation> own = windows_of(observed, i);
        const bool again = measured_again(own);
        EXPECT_EQ(row.at("left_bitrate_ma_kbps").get<double>(),
                  static_cast<double>(again ? own.front().rate_L : entry.avg_bitrate_ma_L))
            << what;
        EXPECT_EQ(row.at("left_frames").get<int32_t>(), entry.nframes_L) << what;
        EXPECT_EQ(row.at("left_feedbacks").get<int32_t>(), entry.nfeedback_L) << what;
        EXPECT_EQ(row.at("right_bitrate_ma_kbps").get<double>(),
                  static_cast<double>(again ? own.front().rate_R : entry.avg_bitrate_ma_R))
            << what;
        EXPECT_EQ(row.at("right_frames").get<int32_t>(), entry.nframes_R) << what;
        EXPECT_EQ(row.at("right_feedbacks").get<int32_t>(), entry.nfeedback_R) << what;
        if (entry.pattern_L != i % 4 || entry.pattern_R != i / 4) {
            ASSERT_LT(reported, pair.at("reported_patterns").size()) << what;
            EXPECT_EQ(pair.at("reported_patterns").at(reported++), json({i, entry.pattern_L, entry.pattern_R}))
                << what;
        }
        if (chosen < 0 && entry.pattern_L == tmp->tx_pattern_L && entry.pattern_R == tmp->tx_pattern_R)
            chosen = i;
    }
    EXPECT_EQ(reported, pair.at("reported_patterns").size()) << key;
    const json &choice = pair.at("chosen");
    expect_pattern(choice.at("index"), chosen, key + " chosen");
    if (chosen >= 0)
        EXPECT_EQ(choice.at("sum_ma_kbps").get<double>(),
                  static_cast<double>(tmp->txcs[chosen].avg_bitrate_ma_L + tmp->txcs[chosen].avg_bitrate_ma_R))
            << key;
    else
        EXPECT_TRUE(choice.at("sum_ma_kbps").is_null()) << key;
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
    EXPECT_EQ(state.at("format_version"), 3);
    EXPECT_EQ(state.at("program_version"), "2.11 (B251017.0000)");
    EXPECT_EQ(state.at("table_columns"), json(TABLE_COLUMNS));
    EXPECT_EQ(state.at("window_columns"), json(WINDOW_COLUMNS));
    EXPECT_EQ(state.at("confirmed_columns"), json(CONFIRMED_COLUMNS));
    EXPECT_EQ(state.at("history_columns"), json(HISTORY_COLUMNS));
    EXPECT_EQ(state.at("receive_history_columns"), json(RX_HISTORY_COLUMNS));
    EXPECT_EQ(state.at("training").at("stage_pairs").get<int32_t>(), orvik_observed()->stage_pairs);
    EXPECT_EQ(state.at("training").at("stage_pairs_done").get<int32_t>(), orvik_observed()->stage_pairs_done);
    if (!orvik_observed()->training.in_progress) {
        EXPECT_TRUE(state.at("training").at("table").is_null());
        EXPECT_TRUE(state.at("training").at("windows").is_null());
        EXPECT_TRUE(state.at("training").at("confirmed").is_null());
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
        ASSERT_EQ(entry.at("history").size(), static_cast<std::size_t>(rx.history_count)) << rx.mac;
        for (int32_t h = 0; h < rx.history_count; ++h)
            EXPECT_EQ(entry.at("history").at(static_cast<std::size_t>(h)),
                      json({rx.history_at_ms[h], rx.history_chosen[h]}))
                << rx.mac;
    }

    const json &pairs = state.at("mesh_pairs");
    std::size_t i = 0;
    SA_LIST_FOR_EACH(mp, &c->mesh_pair_list, struct mesh_pair, list)
    {
        ASSERT_LT(i, pairs.size());
        const json &pair = pairs.at(i++);
        EXPECT_EQ(pair.at("key").get<std::string>(), std::string(mp->mac_L) + "-" + mp->mac_R);
        EXPECT_EQ(pair.at("key").get<std::string>(), mp->key);
        EXPECT_EQ(pair.at("left_ip").get<std::string>(), mp->ip_L);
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
