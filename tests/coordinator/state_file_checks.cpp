// The state file held against the coordinator's records, field by field.
#include "state_file_checks.h"

// Parses strictly (no comments, no trailing commas); a failed test on
// anything else.
json parse_strict(const std::string &text)
{
    // With exceptions off, bad text gives a discarded value instead of a throw. The caller still
    // gets that value, and expect_state_matches() then stops at its first check, since it is not
    // an object.
    json parsed = json::parse(text, nullptr, /*allow_exceptions=*/false, /*ignore_comments=*/false);
    EXPECT_FALSE(parsed.is_discarded()) << "not strict JSON:\n" << text;
    return parsed;
}

// A moment that was not set must be null in the file, not an object with empty members. The ASSERT
// leaves only this helper, so the caller goes on with its other fields.
static void expect_moment(const json &value, const orvik_moment &moment, const std::string &what)
{
    if (!moment.set) {
        EXPECT_TRUE(value.is_null()) << what;
        return;
    }
    ASSERT_TRUE(value.is_object()) << what;
    EXPECT_EQ(value.at("local").get<std::string>(), moment.local) << what;
    EXPECT_EQ(value.at("uptime_ms").get<int64_t>(), moment.uptime_ms) << what;
}

// A negative number means that there is no pattern and is written as null. 0 is a pattern like the
// others, hence the comparison with < 0.
static void expect_pattern(const json &value, int32_t pattern, const std::string &what)
{
    if (pattern < 0)
        EXPECT_TRUE(value.is_null()) << what;
    else
        EXPECT_EQ(value.get<int32_t>(), pattern) << what;
}

// Compares the address as exact text, so a difference in letter case counts as another interface.
// The pointer goes into the coordinator's own list and holds only while that entry stays there.
struct ath *registered(struct coordinator *c, const std::string &mac)
{
    SA_LIST_FOR_EACH(a, &c->ath_list, struct ath, list)
    {
        if (mac == a->mac)
            return a;
    }
    return nullptr;
}

// The result points into the given state, so that state must outlive it.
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
// The order is part of the format: named_row() gives the value at position k the name at position
// k, so two names swapped here would swap the values compared.
const std::vector<std::string> WINDOW_COLUMNS = {"combination",           "at_ms",    "left_bitrate_ma_kbps",
                                                 "right_bitrate_ma_kbps", "complete", "counted"};
const std::vector<std::string> CONFIRMED_COLUMNS = {"combination", "windows_counted", "mean_sum_ma_kbps"};
const std::vector<std::string> HISTORY_COLUMNS = {"at_ms", "combination", "sum_ma_kbps", "omni_sum_ma_kbps"};
// expect_state_matches() compares the receive history rows as whole arrays, so there these names
// serve only to check the column list in the file.
const std::vector<std::string> RX_HISTORY_COLUMNS = {"at_ms", "chosen"};

// A row as a member per column.
json named_row(const json &row, const std::vector<std::string> &columns)
{
    json named = json::object();
    // A row of the wrong length fails the test here, and the loop then pairs up only the positions
    // both sides have. A column left out makes a later at() throw.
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
static std::vector<orvik_window_observation> windows_of(const orvik_pair_observation *observed, int combination)
{
    // A null observation gives an empty list, so callers need not test for it first.
    std::vector<orvik_window_observation> found;
    for (int32_t i = 0; observed != nullptr && i < observed->windows.count; ++i)
        if (observed->windows.window[i].combination == combination)
            found.push_back(observed->windows.window[i]);
    return found;
}

// One confirmation window is enough. An empty list gives false, which the callers rely on before
// they read the first window.
static bool measured_again(const std::vector<orvik_window_observation> &windows)
{
    for (const orvik_window_observation &w : windows)
        if (w.confirmation)
            return true;
    return false;
}

// Takes the pair apart in stages: the two ends, what was observed while training, the table, and
// the choice made from it. A failed ASSERT gives up this pair only, and the caller goes on to the
// next one.
static void expect_trained_pair(const json &pair, struct coordinator *c, const struct trained_mesh_pair *tmp)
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
        // The left address opens the key and the right one closes it. With two 17-character
        // addresses and one separator the key is 35 long, so the right address must be found at 35
        // - 17 = 18.
        EXPECT_EQ(key.find(e.mac), std::string(e.name) == "left" ? 0u : key.size() - std::strlen(e.mac)) << what;
        EXPECT_EQ(side.at("ip").get<std::string>(), e.ip) << what;
        EXPECT_EQ(side.at("tx_pattern").get<int32_t>(), e.tx) << what;
        // A trained pair can name an interface that is not registered. The file must then say so
        // and give null for its receive pattern.
        struct ath *node = registered(c, e.mac);
        EXPECT_EQ(side.at("registered").get<bool>(), node != nullptr) << what;
        expect_pattern(side.at("rx_pattern"), node != nullptr ? node->rx_pattern : -1, what + " rx");
    }
    const orvik_pair_observation *observed = orvik_observed_pair(tmp->key);
    expect_moment(pair.at("trained_at"), observed != nullptr ? observed->trained_at : orvik_moment{}, key);
    if (observed == nullptr) {
        // Null, not an empty array, marks a pair that has no observation.
        EXPECT_TRUE(pair.at("windows").is_null()) << key;
        EXPECT_TRUE(pair.at("confirmed").is_null()) << key;
    } else {
        // The confirmation windows, in the order measured.
        const json &windows = pair.at("windows");
        // Counts the rows of the file, while i counts all observed windows. If the first
        // confirmation window is at i = 16, it is compared with row 0.
        std::size_t row = 0;
        for (int32_t i = 0; i < observed->windows.count; ++i) {
            const orvik_window_observation &seen = observed->windows.window[i];
            if (!seen.confirmation)
                continue;
            // Stops before at() would throw on a file with too few rows; the comparison after the
            // loop catches one with too many.
            ASSERT_LT(row, windows.size()) << key;
            const json named = window_object(windows.at(row++));
            const std::string what = key + " window " + std::to_string(i);
            EXPECT_EQ(named.at("combination"), seen.combination) << what;
            EXPECT_EQ(named.at("at_ms"), seen.at_ms) << what;
            // The rates are compared exactly, without a tolerance, so the file must keep enough
            // digits to read back the same value.
            EXPECT_EQ(named.at("left_bitrate_ma_kbps").get<double>(), static_cast<double>(seen.rate_L)) << what;
            EXPECT_EQ(named.at("right_bitrate_ma_kbps").get<double>(), static_cast<double>(seen.rate_R)) << what;
            // The flags are the numbers 1 and 0 in the row. A JSON true would not compare equal to
            // 1.
            EXPECT_EQ(named.at("complete"), seen.complete ? 1 : 0) << what;
            EXPECT_EQ(named.at("counted"), seen.counted ? 1 : 0) << what;
        }
        EXPECT_EQ(row, windows.size()) << key;
        // Each combination measured again: its windows counted and the mean
        // the coordinator put in its table.
        const json &confirmed = pair.at("confirmed");
        std::size_t k = 0;
        // The rows follow ascending combination numbers and skip the combinations that were not
        // measured again, so k moves only when a row is due.
        for (int combination = 0; combination < ORVIK_TXCS_ENTRIES; ++combination) {
            const std::vector<orvik_window_observation> own = windows_of(observed, combination);
            if (!measured_again(own))
                continue;
            ASSERT_LT(k, confirmed.size()) << key;
            const json named = named_row(confirmed.at(k++), CONFIRMED_COLUMNS);
            int counted = 0;
            // Goes over all windows of the combination, the sweep window included, and not only
            // over the confirmations.
            for (const orvik_window_observation &w : own)
                counted += w.counted ? 1 : 0;
            EXPECT_EQ(named.at("combination"), combination) << key;
            EXPECT_EQ(named.at("windows_counted"), counted) << key << " " << combination;
            // The two rates are added first and the sum is widened afterwards. In a type narrower
            // than double, the other order could round differently and break the exact comparison.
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
            // A record without a combination has no chosen sum to compare, but its omni sum is
            // still checked.
            if (record.combination >= 0) {
                EXPECT_EQ(named.at("sum_ma_kbps").get<double>(), static_cast<double>(record.chosen_kbps)) << key;
            }
            EXPECT_EQ(named.at("omni_sum_ma_kbps").get<double>(), static_cast<double>(record.omni_kbps)) << key;
        }
    }
    const json &table = pair.at("table");
    ASSERT_EQ(table.size(), static_cast<std::size_t>(ORVIK_TXCS_ENTRIES)) << key;
    // Stays -1 when no table entry carries the patterns the pair now sends with; the index and the
    // sum of the choice must then both be null.
    int chosen = -1;
    std::size_t reported = 0;
    for (int i = 0; i < ORVIK_TXCS_ENTRIES; ++i) {
        const struct txcs &entry = tmp->txcs[i];
        const json row = row_object(table.at(static_cast<std::size_t>(i)));
        const std::string what = key + " entry " + std::to_string(i);
        // A combination measured again shows its sweep window; the table holds the mean.
        const std::vector<orvik_window_observation> own = windows_of(observed, i);
        // When this is true there is at least one window, so front() below has something to read.
        // It is the first one measured, before the mean replaced its rates in the table.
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
        // The position stands for the patterns: entry 6 means left 6 % 4 = 2 and right 6 / 4 = 1.
        // Only entries whose recorded patterns differ from that are listed in reported_patterns,
        // as index, left, right, in table order.
        if (entry.pattern_L != i % 4 || entry.pattern_R != i / 4) {
            ASSERT_LT(reported, pair.at("reported_patterns").size()) << what;
            EXPECT_EQ(pair.at("reported_patterns").at(reported++), json({i, entry.pattern_L, entry.pattern_R}))
                << what;
        }
        // The first match wins, so a later entry with the same two patterns does not move the
        // choice.
        if (chosen < 0 && entry.pattern_L == tmp->tx_pattern_L && entry.pattern_R == tmp->tx_pattern_R)
            chosen = i;
    }
    // Catches listed entries whose patterns did agree with their position.
    EXPECT_EQ(reported, pair.at("reported_patterns").size()) << key;
    const json &choice = pair.at("chosen");
    expect_pattern(choice.at("index"), chosen, key + " chosen");
    // The sum comes from the coordinator's table, so for a combination measured again it is the
    // mean and not the sweep window shown in its row.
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
    // Ends the whole comparison when the text did not parse, as the at() calls below would throw
    // on such a value.
    ASSERT_TRUE(state.is_object());
    // These literals are part of the check: a change to the format or the program version in the
    // writer has to be repeated here.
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
    // The table, windows and confirmed members must be null while no training is running.
    if (!orvik_observed()->training.in_progress) {
        EXPECT_TRUE(state.at("training").at("table").is_null());
        EXPECT_TRUE(state.at("training").at("windows").is_null());
        EXPECT_TRUE(state.at("training").at("confirmed").is_null());
    }
    EXPECT_TRUE(state.at("written").at("local").is_string());
    // The time of writing is not in the records, so it has only a lower bound: not before the
    // coordinator started.
    EXPECT_GE(state.at("written").at("uptime_ms").get<int64_t>(), orvik_observed()->started.uptime_ms);
    expect_moment(state.at("coordinator_started"), orvik_observed()->started, "coordinator_started");

    const json &settings = state.at("settings");
    EXPECT_EQ(settings.at("broadcast_address").get<std::string>(), options.broadcast_address);
    EXPECT_EQ(settings.at("broadcast_port").get<int>(), options.broadcast_port);
    EXPECT_EQ(settings.at("training_hour").get<int>(), options.training_start_hour);
    EXPECT_EQ(settings.at("training_frequency_minutes").get<int>(), options.training_frequency_minutes);
    // An empty text means that no training time is known, and the file gives null for it, not "".
    if (c->training_time[0] == '\0')
        EXPECT_TRUE(state.at("last_training").is_null());
    else
        EXPECT_EQ(state.at("last_training").get<std::string>(), c->training_time);

    expect_moment(state.at("discovery").at("last"), orvik_observed()->last_discovery, "discovery");
    EXPECT_EQ(state.at("discovery").at("interfaces").get<int>(), c->ath_count);

    // Every registered interface under its node, every observed node listed.
    std::size_t interfaces = 0;
    // This direction checks that what the file lists is in the records. The interface total and
    // the loop over the observed nodes below check that nothing in the records is left out.
    for (const json &node : state.at("nodes")) {
        const std::string ip = node.at("ip");
        // A listed node may have no observation. It then counts as not answering, with no failed
        // commands.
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
        // A node is registered exactly when at least one interface is listed under it.
        EXPECT_EQ(node.at("registered").get<bool>(), is_registered) << ip;
    }
    EXPECT_EQ(interfaces, static_cast<std::size_t>(c->ath_count));
    // Observed nodes must be listed even when no interface of theirs is registered.
    for (int32_t i = 0; i < orvik_observed()->node_count; ++i)
        EXPECT_NE(node_entry(state, orvik_observed()->nodes[i].ip), nullptr) << orvik_observed()->nodes[i].ip;

    const json &selection = state.at("receive_selection");
    // The entries keep the order of the records, so the two are matched by position and the sizes
    // must agree first.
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
        // The braces build a two-element array, time first and then the pattern chosen, which must
        // equal the row as a whole.
        for (int32_t h = 0; h < rx.history_count; ++h)
            EXPECT_EQ(entry.at("history").at(static_cast<std::size_t>(h)),
                      json({rx.history_at_ms[h], rx.history_chosen[h]}))
                << rx.mac;
    }

    const json &pairs = state.at("mesh_pairs");
    // Steps through the file's array beside the list walk. Too few entries fail before the access,
    // and too many fail in the comparison after it.
    std::size_t i = 0;
    SA_LIST_FOR_EACH(mp, &c->mesh_pair_list, struct mesh_pair, list)
    {
        ASSERT_LT(i, pairs.size());
        const json &pair = pairs.at(i++);
        // The key is checked against the two addresses as well as the stored key, so a record
        // whose key no longer fits its addresses fails too.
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
    // The total has its own counter and is not derived from the length of the recent list, which
    // holds just the failures that can still be fetched.
    EXPECT_EQ(failures.at("total").get<int64_t>(), orvik_observed()->failure_total);
    std::size_t kept = 0;
    // The step raises kept before fetching, so inside the body f is always the failure at index
    // kept. After the null that ends the walk, kept is the number of failures found.
    for (const orvik_failure *f = orvik_observed_failure(0); f != nullptr; f = orvik_observed_failure(++kept)) {
        ASSERT_LT(kept, failures.at("recent").size());
        const json &entry = failures.at("recent").at(kept);
        EXPECT_EQ(entry.at("kind").get<std::string>(), orvik_failure_kind_name(f->kind));
        EXPECT_EQ(entry.at("detail").get<std::string>(), f->detail);
        expect_moment(entry.at("at"), f->at, f->detail);
        // A failure that belongs to no node has an empty address in the record and null in the
        // file.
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
    // With base 100, entry 6 gets the patterns 2 and 1, the averages 160.5 and 142, the rates
    // 106.25 and 94, the frames 106 and 206, and the feedbacks 8 and 9. Left and right differ, so
    // a mix-up of sides or rows shows.
    for (int i = 0; i < ORVIK_TXCS_ENTRIES; ++i) {
        // The patterns follow the position, so a table left as filled here gives
        // expect_trained_pair() no reported_patterns to expect.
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
