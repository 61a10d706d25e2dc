#include "orvik_state_file.h"

#include <array>
#include <cstddef>
#include <cstring>
#include <sys/stat.h>

#include "orvik_ath.h"
#include "orvik_file_replace.h"
#include "orvik_json.h"
#include "orvik_observations.h"
#include "orvik_paths.h"
#include "orvik_utils.h"

static constexpr mode_t ORVIK_STATE_FILE_MODE = 0644;
static constexpr int ORVIK_OMNI_PATTERN = 3;

// A file whose only news would be its time of writing is left alone for this
// long: the main loop takes two snapshots in each one-second pass, and two
// writes of the same state a few milliseconds apart tell a reader nothing.
static constexpr int64_t ORVIK_STATE_FILE_REFRESH_MS = 1000;

// ---- Ceiling ------------------------------------------------------------------
// The file's text and the digest that tells whether it changed are kept in
// fixed buffers sized for the coordinator's tables: as many nodes, receive
// selections and pairs as it observes, every text escaped at its worst
// (6 bytes a byte) and every number at its longest. A document beyond them
// (more interfaces or pairs than the tables hold) is written straight to the
// file at every call, as any document was before.

constexpr std::size_t escaped(std::size_t length)
{
    return 6 * length + 3; // quotes and a separator
}
constexpr std::size_t NUMBER_TEXT = 25;      // "-1.2345678901234567e-308,"
constexpr std::size_t NAME_TEXT = 32;        // the longest member name with quotes and colon
constexpr std::size_t MOMENT_TEXT = 2 * NAME_TEXT + escaped(ORVIK_LOCAL_TIME_LEN) + NUMBER_TEXT + 3;
constexpr std::size_t MAC_TEXT = escaped(ORVIK_MAC_LEN);
constexpr std::size_t IP_TEXT = escaped(ORVIK_IP_LEN);
constexpr std::size_t NODE_TEXT = 8 * NAME_TEXT + IP_TEXT + 2 * MOMENT_TEXT + 3 * NUMBER_TEXT;
constexpr std::size_t INTERFACE_TEXT = 6 * NAME_TEXT + MAC_TEXT + 5 * NUMBER_TEXT;
constexpr std::size_t RX_TEXT = 6 * NAME_TEXT + MAC_TEXT + IP_TEXT + 20 + 5 * NUMBER_TEXT + MOMENT_TEXT;
constexpr std::size_t KEY_TEXT = escaped(ORVIK_KEY_LEN);
constexpr std::size_t MESH_PAIR_TEXT = 6 * NAME_TEXT + KEY_TEXT + 2 * (MAC_TEXT + IP_TEXT) + NUMBER_TEXT;
constexpr std::size_t TABLE_TEXT = ORVIK_TXCS_ENTRIES * (11 * NUMBER_TEXT + 3);
constexpr std::size_t PAIR_END_TEXT = 6 * NAME_TEXT + MAC_TEXT + IP_TEXT + 3 * NUMBER_TEXT;
// A window row: the combination, two patterns and the time as integers, two
// rates, two booleans ("false,").
constexpr std::size_t INT32_TEXT = 12; // "-2147483648,"
constexpr std::size_t WINDOWS_TEXT = NAME_TEXT + 3 + ORVIK_OBSERVED_WINDOWS * (4 * INT32_TEXT + 2 * NUMBER_TEXT + 2 * 6 + 3);
constexpr std::size_t TRAINED_PAIR_TEXT =
    16 * NAME_TEXT + KEY_TEXT + 2 * PAIR_END_TEXT + MOMENT_TEXT + TABLE_TEXT + 8 * NUMBER_TEXT + WINDOWS_TEXT;
constexpr std::size_t FAILURE_TEXT = 5 * NAME_TEXT + MOMENT_TEXT + IP_TEXT + escaped(ORVIK_FAILURE_DETAIL_LEN);
// Settings, training, discovery, the column names and the counters.
constexpr std::size_t FIXED_TEXT = 4096;
// The running pair's table and windows beside the training's progress.
constexpr std::size_t RUNNING_TABLE_TEXT = NAME_TEXT + TABLE_TEXT + WINDOWS_TEXT;
// The names of a window row's values, once at the top.
constexpr std::size_t WINDOW_COLUMNS_TEXT = 9 * NAME_TEXT;
constexpr std::size_t ORVIK_STATE_TEXT_CAPACITY =
    FIXED_TEXT + WINDOW_COLUMNS_TEXT + RUNNING_TABLE_TEXT + ORVIK_OBSERVED_NODES * NODE_TEXT +
    ORVIK_OBSERVED_RX * (INTERFACE_TEXT + RX_TEXT) +
    ORVIK_OBSERVED_PAIRS * (MESH_PAIR_TEXT + TRAINED_PAIR_TEXT) + ORVIK_OBSERVED_FAILURES * FAILURE_TEXT;

// In the digest a token is its kind, its name's address (members of objects)
// and its value; a text adds its bytes and an end mark.
constexpr std::size_t TOKEN = 1 + sizeof(const char *) + 8;
constexpr std::size_t text_token(std::size_t length)
{
    return TOKEN + length + 1;
}
constexpr std::size_t MOMENT_TOKENS = 3 * TOKEN + text_token(ORVIK_LOCAL_TIME_LEN);
constexpr std::size_t NODE_TOKENS = 9 * TOKEN + text_token(ORVIK_IP_LEN) + 2 * MOMENT_TOKENS;
constexpr std::size_t INTERFACE_TOKENS = 7 * TOKEN + text_token(ORVIK_MAC_LEN);
constexpr std::size_t RX_TOKENS = 10 * TOKEN + text_token(ORVIK_MAC_LEN) + text_token(ORVIK_IP_LEN) +
                                  text_token(NAME_TEXT) + MOMENT_TOKENS;
constexpr std::size_t MESH_PAIR_TOKENS =
    3 * TOKEN + text_token(ORVIK_KEY_LEN) + 2 * (text_token(ORVIK_MAC_LEN) + text_token(ORVIK_IP_LEN));
constexpr std::size_t PAIR_END_TOKENS = 5 * TOKEN + text_token(ORVIK_MAC_LEN) + text_token(ORVIK_IP_LEN);
// The windows are digested as their count and records.
constexpr std::size_t WINDOWS_TOKENS = TOKEN + sizeof(orvik_training_windows);
constexpr std::size_t TRAINED_PAIR_TOKENS = 20 * TOKEN + text_token(ORVIK_KEY_LEN) + 2 * PAIR_END_TOKENS +
                                            MOMENT_TOKENS + ORVIK_TXCS_ENTRIES * sizeof(struct txcs) +
                                            WINDOWS_TOKENS;
constexpr std::size_t FAILURE_TOKENS = 3 * TOKEN + text_token(NAME_TEXT) + MOMENT_TOKENS +
                                       text_token(ORVIK_IP_LEN) + text_token(ORVIK_FAILURE_DETAIL_LEN);
constexpr std::size_t FIXED_TOKENS = 128 * TOKEN + 16 * text_token(NAME_TEXT) + 8 * MOMENT_TOKENS +
                                     2 * text_token(ORVIK_IP_LEN) + text_token(ORVIK_KEY_LEN);
constexpr std::size_t RUNNING_TABLE_TOKENS = TOKEN + ORVIK_TXCS_ENTRIES * sizeof(struct txcs) + WINDOWS_TOKENS;
constexpr std::size_t WINDOW_COLUMNS_TOKENS = TOKEN + 8 * text_token(NAME_TEXT);
constexpr std::size_t ORVIK_STATE_DIGEST_CAPACITY =
    FIXED_TOKENS + WINDOW_COLUMNS_TOKENS + RUNNING_TABLE_TOKENS + ORVIK_OBSERVED_NODES * NODE_TOKENS +
    ORVIK_OBSERVED_RX * (INTERFACE_TOKENS + RX_TOKENS) +
    ORVIK_OBSERVED_PAIRS * (MESH_PAIR_TOKENS + TRAINED_PAIR_TOKENS) + ORVIK_OBSERVED_FAILURES * FAILURE_TOKENS;

// Both stay well within a router's memory; only the pages a document uses are touched.
static_assert(ORVIK_STATE_TEXT_CAPACITY < 2u * 1024 * 1024);
static_assert(ORVIK_STATE_DIGEST_CAPACITY < 2u * 1024 * 1024);

// The document as last rendered, and where in it `written` stands (from its
// comma to the end of its value).
static std::array<char, ORVIK_STATE_TEXT_CAPACITY> state_text;
static std::size_t state_length;
static long written_begin;
static long written_end;
// state_text holds the document of the digest's last walk.
static bool text_current;

static std::array<unsigned char, ORVIK_STATE_DIGEST_CAPACITY> digest_data;
static orvik_json_digest state_digest{digest_data.data(), digest_data.size(), 0, 0, false, false, false, {}, 0};

// The file last written and the moment it carries as `written`.
static orvik_file_identity state_file;
static orvik_moment state_file_moment;

static struct coordinator *attached_coordinator = nullptr;
static const coordinator_options *attached_options = nullptr;

struct state_context {
    struct coordinator *c;
    const coordinator_options *options;
    orvik_moment written;
};

static void write_moment(orvik_json *w, const char *name, const orvik_moment &moment)
{
    if (!moment.set) {
        orvik_json_null(w, name);
        return;
    }
    orvik_json_open_object(w, name);
    orvik_json_string(w, "local", moment.local);
    orvik_json_int(w, "uptime_ms", moment.uptime_ms);
    orvik_json_close_object(w);
}

static void write_settings(orvik_json *w, const coordinator_options *options)
{
    orvik_json_open_object(w, "settings");
    orvik_json_string_n(w, "broadcast_address", options->broadcast_address, sizeof options->broadcast_address);
    orvik_json_string(w, "broadcast_address_in_use", orvik_broadcast_address_in_use(options->broadcast_address).text);
    orvik_json_int(w, "broadcast_port", options->broadcast_port);
    orvik_json_int(w, "training_hour", options->training_start_hour);
    orvik_json_int(w, "training_frequency_minutes", options->training_frequency_minutes);
    orvik_json_close_object(w);
}

static void write_table(orvik_json *w, const struct txcs *entries);
static void write_windows(orvik_json *w, const orvik_training_windows &windows);

// The mesh pair the running sweep measures; nullptr when none runs or the
// pair is gone.
static const struct mesh_pair *pair_in_training(const struct coordinator *c)
{
    const orvik_training_progress &training = orvik_observed()->training;
    if (!training.in_progress)
        return nullptr;
    SA_LIST_FOR_EACH(mp, &c->mesh_pair_list, struct mesh_pair, list)
    {
        if (std::strncmp(mp->key, training.key, ORVIK_KEY_LEN) == 0)
            return mp;
    }
    return nullptr;
}

static void write_training(orvik_json *w, const struct coordinator *c)
{
    if (c->training_time[0] == '\0')
        orvik_json_null(w, "last_training");
    else
        orvik_json_string_n(w, "last_training", c->training_time, sizeof c->training_time);
    const orvik_training_progress &training = orvik_observed()->training;
    orvik_json_open_object(w, "training");
    orvik_json_bool(w, "in_progress", training.in_progress);
    if (training.in_progress)
        orvik_json_string_n(w, "pair", training.key, sizeof training.key);
    else
        orvik_json_null(w, "pair");
    orvik_json_int(w, "steps_done", training.in_progress ? training.steps_done : 0);
    orvik_json_int(w, "steps", training.in_progress && training.steps > 0 ? training.steps : ORVIK_TXCS_ENTRIES);
    write_moment(w, "started", training.started);
    orvik_json_int(w, "stage_pairs", orvik_observed()->stage_pairs);
    orvik_json_int(w, "stage_pairs_done", orvik_observed()->stage_pairs_done);
    // The sweep's table as measured so far, so a reader sees each measurement
    // as it is made.
    const struct mesh_pair *mp = pair_in_training(c);
    if (mp != nullptr && mp->txcs != nullptr)
        write_table(w, mp->txcs);
    else
        orvik_json_null(w, "table");
    if (training.in_progress)
        write_windows(w, training.windows);
    else
        orvik_json_null(w, "windows");
    orvik_json_close_object(w);
}

// ---- Lookups ------------------------------------------------------------------
// A document looks every pair end up by MAC and every node by IP. The
// registry is a list, so each document first sorts it into two indexes
// (stably: among equal keys the one listed first comes first, the one a
// search of the list finds). A registry longer than the indexes is searched
// as a list.

static std::array<const struct ath *, ORVIK_OBSERVED_RX> interfaces_by_mac;
static std::array<const struct ath *, ORVIK_OBSERVED_RX> interfaces_by_ip;
static std::size_t indexed_interfaces;
static bool registry_indexed;

static int compare_mac(const struct ath *a, const char *mac)
{
    return std::strncmp(a->mac, mac, ORVIK_MAC_LEN);
}

static int compare_ip(const struct ath *a, const char *ip)
{
    return std::strncmp(a->ip, ip, ORVIK_IP_LEN);
}

using ath_compare = int (*)(const struct ath *, const char *);

// Insertion sort: stable, and the registry is short (it runs once a document).
static void sort_interfaces(std::array<const struct ath *, ORVIK_OBSERVED_RX> &index, bool by_mac)
{
    const ath_compare compare = by_mac ? compare_mac : compare_ip;
    for (std::size_t i = 1; i < indexed_interfaces; ++i) {
        const struct ath *a = index[i];
        const char *key = by_mac ? a->mac : a->ip;
        std::size_t j = i;
        for (; j > 0 && compare(index[j - 1], key) > 0; --j)
            index[j] = index[j - 1];
        index[j] = a;
    }
}

// The first position whose interface is not before `key`.
static std::size_t lower_bound(const std::array<const struct ath *, ORVIK_OBSERVED_RX> &index, ath_compare compare,
                               const char *key)
{
    std::size_t low = 0;
    std::size_t high = indexed_interfaces;
    while (low < high) {
        const std::size_t middle = low + (high - low) / 2;
        if (compare(index[middle], key) < 0)
            low = middle + 1;
        else
            high = middle;
    }
    return low;
}

static void index_registry(const struct coordinator *c)
{
    indexed_interfaces = 0;
    registry_indexed = true;
    SA_LIST_FOR_EACH(a, &c->ath_list, struct ath, list)
    {
        if (indexed_interfaces == interfaces_by_mac.size()) {
            registry_indexed = false;
            return;
        }
        interfaces_by_mac[indexed_interfaces] = a;
        interfaces_by_ip[indexed_interfaces] = a;
        ++indexed_interfaces;
    }
    sort_interfaces(interfaces_by_mac, true);
    sort_interfaces(interfaces_by_ip, false);
}

// The registered interface with this MAC, the first listed; nullptr when none.
static const struct ath *registered_mac(const struct coordinator *c, const char *mac)
{
    if (!registry_indexed) {
        SA_LIST_FOR_EACH(a, &c->ath_list, struct ath, list)
        {
            if (std::strncmp(a->mac, mac, ORVIK_MAC_LEN) == 0)
                return a;
        }
        return nullptr;
    }
    const std::size_t i = lower_bound(interfaces_by_mac, compare_mac, mac);
    return i < indexed_interfaces && compare_mac(interfaces_by_mac[i], mac) == 0 ? interfaces_by_mac[i] : nullptr;
}

// Where the interfaces with this IP start in interfaces_by_ip (in list order).
static std::size_t first_with_ip(const char *ip)
{
    return lower_bound(interfaces_by_ip, compare_ip, ip);
}

static bool has_ip(std::size_t i, const char *ip)
{
    return i < indexed_interfaces && std::strncmp(interfaces_by_ip[i]->ip, ip, ORVIK_IP_LEN) == 0;
}

// The first registered interface with this IP; nullptr when none.
static const struct ath *registered_ip(const struct coordinator *c, const char *ip)
{
    if (!registry_indexed) {
        SA_LIST_FOR_EACH(a, &c->ath_list, struct ath, list)
        {
            if (std::strncmp(a->ip, ip, ORVIK_IP_LEN) == 0)
                return a;
        }
        return nullptr;
    }
    const std::size_t i = first_with_ip(ip);
    return has_ip(i, ip) ? interfaces_by_ip[i] : nullptr;
}

// Observations are kept in the order they were first made, which is the
// order a document visits them in (or its reverse, for the trained pairs,
// newest first): a search starts where the last one ended.
static const orvik_node_observation *observed_node_from(const char *ip, int32_t *hint)
{
    const orvik_observations *observed = orvik_observed();
    const int32_t count = observed->node_count;
    for (int32_t k = 0; k < count; ++k) {
        const int32_t i = (*hint + k) % count;
        if (std::strncmp(observed->nodes[i].ip, ip, ORVIK_IP_LEN) == 0) {
            *hint = (i + 1) % count;
            return &observed->nodes[i];
        }
    }
    return nullptr;
}

static const orvik_pair_observation *observed_pair_from(const char *key, int32_t *hint)
{
    const orvik_observations *observed = orvik_observed();
    const int32_t count = observed->pair_count;
    for (int32_t k = 0; k < count; ++k) {
        const int32_t i = ((*hint - k) % count + count) % count;
        if (std::strncmp(observed->pairs[i].key, key, ORVIK_KEY_LEN) == 0) {
            *hint = i - 1 >= 0 ? i - 1 : count - 1;
            return &observed->pairs[i];
        }
    }
    return nullptr;
}

// ---- Nodes -------------------------------------------------------------------

static void write_pattern_or_null(orvik_json *w, const char *name, int32_t pattern)
{
    if (pattern < 0)
        orvik_json_null(w, name);
    else
        orvik_json_int(w, name, pattern);
}

static void write_node_counters(orvik_json *w, const char *ip, int32_t *hint)
{
    const orvik_node_observation *node = observed_node_from(ip, hint);
    orvik_json_bool(w, "answering", node != nullptr && node->answering);
    write_moment(w, "last_seen", node != nullptr ? node->last_seen : orvik_moment{});
    orvik_json_int(w, "failed_commands", node != nullptr ? node->failed_commands : 0);
    write_moment(w, "last_failed_command", node != nullptr ? node->last_failed_command : orvik_moment{});
}

static void write_interface(orvik_json *w, const struct ath *a)
{
    orvik_json_open_object(w, nullptr);
    orvik_json_string_n(w, "mac", a->mac, sizeof a->mac);
    orvik_json_bool(w, "mesh_node", a->is_mesh_node);
    orvik_json_int(w, "radio_index", a->radioidx);
    orvik_json_int(w, "eth_index", a->eth_index);
    orvik_json_int(w, "neighbours", a->neighbour_count);
    write_pattern_or_null(w, "rx_pattern", a->rx_pattern);
    orvik_json_close_object(w);
}

static void write_node(orvik_json *w, const char *ip, bool registered, int32_t *hint)
{
    orvik_json_open_object(w, nullptr);
    orvik_json_string_n(w, "ip", ip, ORVIK_IP_LEN);
    orvik_json_bool(w, "registered", registered);
    write_node_counters(w, ip, hint);
    orvik_json_open_array(w, "interfaces");
}

static void write_nodes(orvik_json *w, const struct coordinator *c)
{
    int32_t hint = 0;
    orvik_json_open_array(w, "nodes");
    // Registered nodes first, each with all its interfaces.
    SA_LIST_FOR_EACH(node, &c->ath_list, struct ath, list)
    {
        if (registered_ip(c, node->ip) != node)
            continue;
        write_node(w, node->ip, true, &hint);
        if (registry_indexed) {
            for (std::size_t i = first_with_ip(node->ip); has_ip(i, node->ip); ++i)
                write_interface(w, interfaces_by_ip[i]);
        } else {
            SA_LIST_FOR_EACH(a, &c->ath_list, struct ath, list)
            {
                if (std::strncmp(a->ip, node->ip, sizeof a->ip) == 0)
                    write_interface(w, a);
            }
        }
        orvik_json_close_array(w);
        orvik_json_close_object(w);
    }
    // Then nodes known from before that are not registered now.
    const orvik_observations *observed = orvik_observed();
    for (int32_t i = 0; i < observed->node_count; ++i) {
        const orvik_node_observation &node = observed->nodes[i];
        if (registered_ip(c, node.ip) != nullptr)
            continue;
        write_node(w, node.ip, false, &hint);
        orvik_json_close_array(w);
        orvik_json_close_object(w);
    }
    orvik_json_close_array(w);
}

static void write_receive_selection(orvik_json *w)
{
    const orvik_observations *observed = orvik_observed();
    orvik_json_open_array(w, "receive_selection");
    for (int32_t i = 0; i < observed->rx_count; ++i) {
        const orvik_rx_observation &rx = observed->rx[i];
        orvik_json_open_object(w, nullptr);
        orvik_json_string_n(w, "mac", rx.mac, sizeof rx.mac);
        orvik_json_string_n(w, "ip", rx.ip, sizeof rx.ip);
        orvik_json_string(w, "method", rx.single_neighbour ? "single_neighbour" : "scores");
        orvik_json_open_array(w, "scores_kbps");
        for (int p = 0; p < ORVIK_PATTERN_COUNT; ++p)
            orvik_json_double(w, nullptr, static_cast<double>(rx.scores[p]));
        orvik_json_close_array(w);
        orvik_json_int(w, "chosen", rx.chosen);
        write_moment(w, "at", rx.at);
        orvik_json_close_object(w);
    }
    orvik_json_close_array(w);
}

// ---- Pairs -------------------------------------------------------------------

static void write_mesh_pairs(orvik_json *w, const struct coordinator *c)
{
    orvik_json_open_array(w, "mesh_pairs");
    SA_LIST_FOR_EACH(mp, &c->mesh_pair_list, struct mesh_pair, list)
    {
        orvik_json_open_object(w, nullptr);
        orvik_json_string_n(w, "key", mp->key, sizeof mp->key);
        orvik_json_string_n(w, "left_mac", mp->mac_L, sizeof mp->mac_L);
        orvik_json_string_n(w, "left_ip", mp->ip_L, sizeof mp->ip_L);
        orvik_json_string_n(w, "right_mac", mp->mac_R, sizeof mp->mac_R);
        orvik_json_string_n(w, "right_ip", mp->ip_R, sizeof mp->ip_R);
        orvik_json_bool(w, "trained", mp->trained);
        orvik_json_close_object(w);
    }
    orvik_json_close_array(w);
}

static void write_pair_end(orvik_json *w, const char *name, struct coordinator *c, const char *mac, const char *ip,
                           int32_t tx_pattern)
{
    orvik_json_open_object(w, name);
    orvik_json_string_n(w, "mac", mac, ORVIK_MAC_LEN);
    orvik_json_string_n(w, "ip", ip, ORVIK_IP_LEN);
    orvik_json_int(w, "tx_pattern", tx_pattern);
    // From the node's current registry entry; the pair's own references may be stale.
    const struct ath *node = registered_mac(c, mac);
    write_pattern_or_null(w, "rx_pattern", node != nullptr ? node->rx_pattern : -1);
    orvik_json_bool(w, "registered", node != nullptr);
    orvik_json_close_object(w);
}

// The criterion the choice is made by: the sum of both directions' moving averages.
static double two_way_sum(const struct txcs &entry)
{
    return static_cast<double>(entry.avg_bitrate_ma_L + entry.avg_bitrate_ma_R);
}

// The columns of a table row, in the order write_table writes them.
static const char *const TABLE_COLUMNS[] = {
    "left_pattern",  "right_pattern",          "left_bitrate_ma_kbps",  "left_bitrate_exp_kbps",
    "left_frames",   "left_feedbacks",         "right_bitrate_ma_kbps", "right_bitrate_exp_kbps",
    "right_frames",  "right_feedbacks",        "sum_ma_kbps",
};
static_assert(sizeof TABLE_COLUMNS / sizeof TABLE_COLUMNS[0] == 11);

// One row per entry, its values in the order of TABLE_COLUMNS: a table costs
// its numbers and not 16 times the names.
static void write_table(orvik_json *w, const struct txcs *entries)
{
    // The rows are a function of the entries' bytes alone (no padding: the
    // record's size is its fields').
    static_assert(sizeof(struct txcs) == 10 * sizeof(int32_t));
    if (w->file == nullptr) {
        orvik_json_digest_bytes(w, "table", entries, ORVIK_TXCS_ENTRIES * sizeof(struct txcs));
        return;
    }
    orvik_json_open_array(w, "table");
    for (int i = 0; i < ORVIK_TXCS_ENTRIES; ++i) {
        const struct txcs &entry = entries[i];
        orvik_json_open_array(w, nullptr);
        orvik_json_int(w, nullptr, entry.pattern_L);
        orvik_json_int(w, nullptr, entry.pattern_R);
        orvik_json_double(w, nullptr, static_cast<double>(entry.avg_bitrate_ma_L));
        orvik_json_double(w, nullptr, static_cast<double>(entry.avg_bitrate_L));
        orvik_json_int(w, nullptr, entry.nframes_L);
        orvik_json_int(w, nullptr, entry.nfeedback_L);
        orvik_json_double(w, nullptr, static_cast<double>(entry.avg_bitrate_ma_R));
        orvik_json_double(w, nullptr, static_cast<double>(entry.avg_bitrate_R));
        orvik_json_int(w, nullptr, entry.nframes_R);
        orvik_json_int(w, nullptr, entry.nfeedback_R);
        orvik_json_double(w, nullptr, two_way_sum(entry));
        orvik_json_close_array(w);
    }
    orvik_json_close_array(w);
}

// The columns of a window row, in the order write_windows writes them.
static const char *const WINDOW_COLUMNS[] = {
    "combination",          "left_pattern",          "right_pattern", "at_ms",
    "left_bitrate_ma_kbps", "right_bitrate_ma_kbps", "confirmation",  "complete",
};
static_assert(sizeof WINDOW_COLUMNS / sizeof WINDOW_COLUMNS[0] == 8);

// The count and the records it digests lie back to back.
static_assert(offsetof(orvik_training_windows, window) == sizeof(int32_t));

// Every window of a training, in the order measured, one row each in the
// order of WINDOW_COLUMNS.
static void write_windows(orvik_json *w, const orvik_training_windows &windows)
{
    const int32_t count = windows.count < 0 ? 0
                          : windows.count > ORVIK_OBSERVED_WINDOWS ? ORVIK_OBSERVED_WINDOWS
                                                                   : windows.count;
    if (w->file == nullptr) {
        // The rows are a function of the stored count and the records' bytes
        // (the record has no padding): the count leads the bytes digested, so
        // that no two walks of different counts record the same bytes.
        orvik_json_digest_bytes(w, "windows", &windows,
                                offsetof(orvik_training_windows, window) +
                                    sizeof windows.window[0] * static_cast<std::size_t>(count));
        return;
    }
    orvik_json_open_array(w, "windows");
    for (int32_t i = 0; i < count; ++i) {
        const orvik_window_observation &window = windows.window[i];
        orvik_json_open_array(w, nullptr);
        orvik_json_int(w, nullptr, window.combination);
        orvik_json_int(w, nullptr, window.combination % ORVIK_PATTERN_COUNT);
        orvik_json_int(w, nullptr, window.combination / ORVIK_PATTERN_COUNT);
        orvik_json_int(w, nullptr, window.at_ms);
        orvik_json_double(w, nullptr, static_cast<double>(window.rate_L));
        orvik_json_double(w, nullptr, static_cast<double>(window.rate_R));
        orvik_json_bool(w, nullptr, window.confirmation);
        orvik_json_bool(w, nullptr, window.complete);
        orvik_json_close_array(w);
    }
    orvik_json_close_array(w);
}

// The table entry holding the patterns in use, as the training table report
// marks it; -1 when none does.
static int chosen_entry(const struct trained_mesh_pair *tmp)
{
    for (int i = 0; i < ORVIK_TXCS_ENTRIES; ++i)
        if (tmp->txcs[i].pattern_L == tmp->tx_pattern_L && tmp->txcs[i].pattern_R == tmp->tx_pattern_R)
            return i;
    return -1;
}

static void write_trained_pair(orvik_json *w, struct coordinator *c, const struct trained_mesh_pair *tmp,
                               int32_t *hint)
{
    orvik_json_open_object(w, nullptr);
    orvik_json_string_n(w, "key", tmp->key, sizeof tmp->key);
    write_pair_end(w, "left", c, tmp->mac_L, tmp->ip_L, tmp->tx_pattern_L);
    write_pair_end(w, "right", c, tmp->mac_R, tmp->ip_R, tmp->tx_pattern_R);
    const orvik_pair_observation *pair = observed_pair_from(tmp->key, hint);
    write_moment(w, "trained_at", pair != nullptr ? pair->trained_at : orvik_moment{});
    if (pair != nullptr)
        orvik_json_int(w, "measurements_complete", pair->steps_complete);
    else
        orvik_json_null(w, "measurements_complete");
    if (pair != nullptr)
        write_windows(w, pair->windows);
    else
        orvik_json_null(w, "windows");
    if (tmp->txcs == nullptr) {
        orvik_json_null(w, "table");
        orvik_json_null(w, "chosen");
        orvik_json_null(w, "omni");
        orvik_json_close_object(w);
        return;
    }
    write_table(w, tmp->txcs);
    const int chosen = chosen_entry(tmp);
    orvik_json_open_object(w, "chosen");
    write_pattern_or_null(w, "index", chosen);
    orvik_json_int(w, "left_pattern", tmp->tx_pattern_L);
    orvik_json_int(w, "right_pattern", tmp->tx_pattern_R);
    if (chosen >= 0)
        orvik_json_double(w, "sum_ma_kbps", two_way_sum(tmp->txcs[chosen]));
    else
        orvik_json_null(w, "sum_ma_kbps");
    orvik_json_close_object(w);
    orvik_json_open_object(w, "omni");
    orvik_json_int(w, "index", ORVIK_BENCH_ENTRY);
    orvik_json_int(w, "pattern", ORVIK_OMNI_PATTERN);
    orvik_json_double(w, "sum_ma_kbps", two_way_sum(tmp->txcs[ORVIK_BENCH_ENTRY]));
    orvik_json_close_object(w);
    orvik_json_close_object(w);
}

static void write_failures(orvik_json *w)
{
    const orvik_observations *observed = orvik_observed();
    orvik_json_open_object(w, "failures");
    orvik_json_int(w, "total", observed->failure_total);
    orvik_json_open_object(w, "by_kind");
    for (int kind = 0; kind < ORVIK_FAILURE_KIND_COUNT; ++kind)
        orvik_json_int(w, orvik_failure_kind_name(kind), observed->failure_totals[kind]);
    orvik_json_close_object(w);
    orvik_json_open_array(w, "recent");
    const orvik_failure *f = nullptr;
    for (int32_t i = 0; (f = orvik_observed_failure(i)) != nullptr; ++i) {
        orvik_json_open_object(w, nullptr);
        orvik_json_string(w, "kind", orvik_failure_kind_name(f->kind));
        write_moment(w, "at", f->at);
        if (f->node_ip[0] != '\0')
            orvik_json_string_n(w, "node", f->node_ip, sizeof f->node_ip);
        else
            orvik_json_null(w, "node");
        orvik_json_string_n(w, "detail", f->detail, sizeof f->detail);
        orvik_json_close_object(w);
    }
    orvik_json_close_array(w);
    orvik_json_close_object(w);
}

// The whole document. `written` goes into the text only: a digest tells
// whether anything else changed. In a text its span is noted, so that a
// refresh of the time alone can write the same text with a new time.
static void write_document(orvik_json *w, const state_context *state)
{
    struct coordinator *c = state->c;
    index_registry(c);
    orvik_json_open_object(w, nullptr);
    orvik_json_string(w, "format", "orvik-state");
    orvik_json_int(w, "format_version", ORVIK_STATE_FORMAT_VERSION);
    char version[64];
    snprintf(version, sizeof version, "%s %s", ORVIK_VERSION, ORVIK_BUILD);
    orvik_json_string(w, "program_version", version);
    orvik_json_open_array(w, "table_columns");
    for (const char *column : TABLE_COLUMNS)
        orvik_json_string(w, nullptr, column);
    orvik_json_close_array(w);
    orvik_json_open_array(w, "window_columns");
    for (const char *column : WINDOW_COLUMNS)
        orvik_json_string(w, nullptr, column);
    orvik_json_close_array(w);
    if (w->file != nullptr) {
        written_begin = ftell(w->file);
        write_moment(w, "written", state->written);
        written_end = ftell(w->file);
    }
    write_moment(w, "coordinator_started", orvik_observed()->started);
    write_settings(w, state->options);
    write_training(w, c);
    orvik_json_open_object(w, "discovery");
    write_moment(w, "last", orvik_observed()->last_discovery);
    orvik_json_int(w, "interfaces", c->ath_count);
    orvik_json_close_object(w);
    write_nodes(w, c);
    write_receive_selection(w);
    write_mesh_pairs(w, c);
    orvik_json_open_array(w, "trained_pairs");
    // Newest first: the latest observed pair first.
    int32_t hint = orvik_observed()->pair_count - 1;
    SA_LIST_FOR_EACH(tmp, &c->trained_mesh_pair_list, struct trained_mesh_pair, list)
    {
        write_trained_pair(w, c, tmp, &hint);
    }
    orvik_json_close_array(w);
    write_failures(w);
    orvik_json_close_object(w);
}

// For a document too large to keep: written straight into the file.
static int write_state_file(FILE *file, void *context)
{
    orvik_json w{};
    orvik_json_begin(&w, file);
    write_document(&w, static_cast<const state_context *>(context));
    // A document the writer could not complete must not replace a good file.
    return orvik_json_end(&w);
}

// Renders the document into state_text: its length, or -1 when it failed or
// does not fit (room is kept for the zero a memory stream may add).
static long render_document(const state_context *state)
{
    FILE *memory = fmemopen(state_text.data(), state_text.size(), "w");
    if (memory == nullptr)
        return -1;
    const bool written = write_state_file(memory, const_cast<state_context *>(state)) == 0 && fflush(memory) == 0 &&
                         !ferror(memory);
    const long length = ftell(memory);
    fclose(memory);
    if (!written || length < 0 || static_cast<std::size_t>(length) >= state_text.size() - 1 || written_begin < 0 ||
        written_end < written_begin || written_end > length)
        return -1;
    return length;
}

// The member `written` alone, as it continues the document: ,"written":{...}
static long render_written(const orvik_moment &moment, char *piece, std::size_t size)
{
    FILE *memory = fmemopen(piece, size, "w");
    if (memory == nullptr)
        return -1;
    orvik_json w{};
    orvik_json_begin_inside_object(&w, memory);
    write_moment(&w, "written", moment);
    const bool written = !w.failed && fflush(memory) == 0 && !ferror(memory);
    const long length = ftell(memory);
    fclose(memory);
    return written && length > 0 && static_cast<std::size_t>(length) < size - 1 ? length : -1;
}

static void report_result(int result, const char *path)
{
    if (result == ORVIK_REPLACE_OPEN_FAILED)
        LOG_RECORD(LOG_CORE, LOG_ERROR, "ERROR opening file %s!\n", path);
    else if (result == ORVIK_REPLACE_WRITE_FAILED)
        LOG_RECORD(LOG_CORE, LOG_ERROR, "ERROR writing file %s!\n", path);
}

// Without a kept text: the document goes straight into the file, every time.
static void write_straight(const char *path, state_context *context)
{
    text_current = false;
    orvik_json_digest_forget(&state_digest);
    state_file.known = false;
    const int result = orvik_replace_file(path, ORVIK_STATE_FILE_MODE, write_state_file, context);
    if (result == ORVIK_REPLACE_DONE)
        state_file_moment = context->written;
    report_result(result, path);
}

void orvik_state_file_write(struct coordinator *c, const coordinator_options *options)
{
    if (c == nullptr || options == nullptr)
        return;
    const char *path = orvik_state_file_path();
    state_context context{c, options, orvik_moment_now()};
    // What the document holds, recorded without formatting it.
    orvik_json digest{};
    orvik_json_begin_digest(&digest, &state_digest);
    write_document(&digest, &context);
    if (orvik_json_end(&digest) != 0) {
        write_straight(path, &context);
        return;
    }
    const bool changed = state_digest.changed || !text_current;
    const bool same_file = state_file.known && orvik_same_file(orvik_path_identity(path), state_file);
    if (!changed && same_file && context.written.uptime_ms - state_file_moment.uptime_ms < ORVIK_STATE_FILE_REFRESH_MS)
        return;
    std::array<orvik_text_piece, 3> pieces{};
    int count = 0;
    char moment[2 * ORVIK_LOCAL_TIME_LEN + 64];
    if (changed) {
        const long length = render_document(&context);
        if (length < 0) {
            write_straight(path, &context);
            return;
        }
        state_length = static_cast<std::size_t>(length);
        text_current = true;
        pieces[count++] = {state_text.data(), state_length};
    } else {
        // Nothing but the time of writing: the kept text with the new time.
        const long length = render_written(context.written, moment, sizeof moment);
        if (length < 0) {
            write_straight(path, &context);
            return;
        }
        const auto begin = static_cast<std::size_t>(written_begin);
        const auto end = static_cast<std::size_t>(written_end);
        pieces[count++] = {state_text.data(), begin};
        pieces[count++] = {moment, static_cast<std::size_t>(length)};
        pieces[count++] = {state_text.data() + end, state_length - end};
    }
    const int result = orvik_replace_file_with_pieces(path, ORVIK_STATE_FILE_MODE, pieces.data(), count, &state_file);
    if (result == ORVIK_REPLACE_DONE)
        state_file_moment = context.written;
    report_result(result, path);
}

void orvik_state_file_attach(struct coordinator *c, const coordinator_options *options)
{
    attached_coordinator = c;
    attached_options = options;
}

void orvik_state_file_detach()
{
    attached_coordinator = nullptr;
    attached_options = nullptr;
}

void orvik_state_file_refresh()
{
    if (attached_coordinator != nullptr && attached_options != nullptr)
        orvik_state_file_write(attached_coordinator, attached_options);
}
