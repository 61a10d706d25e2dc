#include "orvik_state_file.h"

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

// The state file as last written, and the moment it carries as `written`.
static orvik_written_file state_file_written;
static orvik_moment state_file_moment;

// A file whose only news would be its time of writing is left alone for this
// long: the main loop takes two snapshots in each one-second pass, and two
// writes of the same state a few milliseconds apart tell a reader nothing.
static constexpr int64_t ORVIK_STATE_FILE_REFRESH_MS = 1000;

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
    orvik_json_int(w, "steps", ORVIK_TXCS_ENTRIES);
    write_moment(w, "started", training.started);
    orvik_json_close_object(w);
}

// ---- Nodes -------------------------------------------------------------------

static bool ip_listed_before(const struct coordinator *c, const struct ath *node)
{
    SA_LIST_FOR_EACH(a, &c->ath_list, struct ath, list)
    {
        if (a == node)
            return false;
        if (std::strncmp(a->ip, node->ip, ORVIK_IP_LEN) == 0)
            return true;
    }
    return false;
}

static bool ip_registered(const struct coordinator *c, const char *ip)
{
    SA_LIST_FOR_EACH(a, &c->ath_list, struct ath, list)
    {
        if (std::strncmp(a->ip, ip, ORVIK_IP_LEN) == 0)
            return true;
    }
    return false;
}

static void write_pattern_or_null(orvik_json *w, const char *name, int32_t pattern)
{
    if (pattern < 0)
        orvik_json_null(w, name);
    else
        orvik_json_int(w, name, pattern);
}

static void write_node_counters(orvik_json *w, const char *ip)
{
    const orvik_node_observation *node = orvik_observed_node(ip);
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

static void write_nodes(orvik_json *w, const struct coordinator *c)
{
    orvik_json_open_array(w, "nodes");
    // Registered nodes first, each with all its interfaces.
    SA_LIST_FOR_EACH(node, &c->ath_list, struct ath, list)
    {
        if (ip_listed_before(c, node))
            continue;
        orvik_json_open_object(w, nullptr);
        orvik_json_string_n(w, "ip", node->ip, sizeof node->ip);
        orvik_json_bool(w, "registered", true);
        write_node_counters(w, node->ip);
        orvik_json_open_array(w, "interfaces");
        SA_LIST_FOR_EACH(a, &c->ath_list, struct ath, list)
        {
            if (std::strncmp(a->ip, node->ip, sizeof a->ip) == 0)
                write_interface(w, a);
        }
        orvik_json_close_array(w);
        orvik_json_close_object(w);
    }
    // Then nodes known from before that are not registered now.
    const orvik_observations *observed = orvik_observed();
    for (int32_t i = 0; i < observed->node_count; ++i) {
        const orvik_node_observation &node = observed->nodes[i];
        if (ip_registered(c, node.ip))
            continue;
        orvik_json_open_object(w, nullptr);
        orvik_json_string_n(w, "ip", node.ip, sizeof node.ip);
        orvik_json_bool(w, "registered", false);
        write_node_counters(w, node.ip);
        orvik_json_open_array(w, "interfaces");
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
    struct ath *node = nullptr;
    const bool registered = orvik_ath_search(c, &node, mac) == 1 && node != nullptr;
    write_pattern_or_null(w, "rx_pattern", registered ? node->rx_pattern : -1);
    orvik_json_bool(w, "registered", registered);
    orvik_json_close_object(w);
}

static void write_direction(orvik_json *w, const char *name, float ma, float exp, int32_t frames, int32_t feedbacks)
{
    orvik_json_open_object(w, name);
    orvik_json_double(w, "bitrate_ma_kbps", static_cast<double>(ma));
    orvik_json_double(w, "bitrate_exp_kbps", static_cast<double>(exp));
    orvik_json_int(w, "frames", frames);
    orvik_json_int(w, "feedbacks", feedbacks);
    orvik_json_close_object(w);
}

// The criterion the choice is made by: the sum of both directions' moving averages.
static double two_way_sum(const struct txcs &entry)
{
    return static_cast<double>(entry.avg_bitrate_ma_L + entry.avg_bitrate_ma_R);
}

static void write_table(orvik_json *w, const struct trained_mesh_pair *tmp)
{
    orvik_json_open_array(w, "table");
    for (int i = 0; i < ORVIK_TXCS_ENTRIES; ++i) {
        const struct txcs &entry = tmp->txcs[i];
        orvik_json_open_object(w, nullptr);
        orvik_json_int(w, "index", i);
        orvik_json_int(w, "left_pattern", entry.pattern_L);
        orvik_json_int(w, "right_pattern", entry.pattern_R);
        write_direction(w, "left", entry.avg_bitrate_ma_L, entry.avg_bitrate_L, entry.nframes_L, entry.nfeedback_L);
        write_direction(w, "right", entry.avg_bitrate_ma_R, entry.avg_bitrate_R, entry.nframes_R, entry.nfeedback_R);
        orvik_json_double(w, "sum_ma_kbps", two_way_sum(entry));
        orvik_json_close_object(w);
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

static void write_trained_pair(orvik_json *w, struct coordinator *c, const struct trained_mesh_pair *tmp)
{
    orvik_json_open_object(w, nullptr);
    orvik_json_string_n(w, "key", tmp->key, sizeof tmp->key);
    write_pair_end(w, "left", c, tmp->mac_L, tmp->ip_L, tmp->tx_pattern_L);
    write_pair_end(w, "right", c, tmp->mac_R, tmp->ip_R, tmp->tx_pattern_R);
    const orvik_pair_observation *pair = orvik_observed_pair(tmp->key);
    write_moment(w, "trained_at", pair != nullptr ? pair->trained_at : orvik_moment{});
    if (pair != nullptr)
        orvik_json_int(w, "measurements_complete", pair->steps_complete);
    else
        orvik_json_null(w, "measurements_complete");
    if (tmp->txcs == nullptr) {
        orvik_json_null(w, "table");
        orvik_json_null(w, "chosen");
        orvik_json_null(w, "omni");
        orvik_json_close_object(w);
        return;
    }
    write_table(w, tmp);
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

static int write_state(FILE *file, void *context)
{
    auto *state = static_cast<state_context *>(context);
    struct coordinator *c = state->c;
    orvik_json w{};
    orvik_json_begin(&w, file);
    orvik_json_open_object(&w, nullptr);
    orvik_json_string(&w, "format", "orvik-state");
    orvik_json_int(&w, "format_version", ORVIK_STATE_FORMAT_VERSION);
    char version[64];
    snprintf(version, sizeof version, "%s %s", ORVIK_VERSION, ORVIK_BUILD);
    orvik_json_string(&w, "program_version", version);
    write_moment(&w, "written", state->written);
    write_moment(&w, "coordinator_started", orvik_observed()->started);
    write_settings(&w, state->options);
    write_training(&w, c);
    orvik_json_open_object(&w, "discovery");
    write_moment(&w, "last", orvik_observed()->last_discovery);
    orvik_json_int(&w, "interfaces", c->ath_count);
    orvik_json_close_object(&w);
    write_nodes(&w, c);
    write_receive_selection(&w);
    write_mesh_pairs(&w, c);
    orvik_json_open_array(&w, "trained_pairs");
    SA_LIST_FOR_EACH(tmp, &c->trained_mesh_pair_list, struct trained_mesh_pair, list)
    {
        write_trained_pair(&w, c, tmp);
    }
    orvik_json_close_array(&w);
    write_failures(&w);
    orvik_json_close_object(&w);
    // A document the writer could not complete must not replace a good file.
    return orvik_json_end(&w);
}

void orvik_state_file_write(struct coordinator *c, const coordinator_options *options)
{
    if (c == nullptr || options == nullptr)
        return;
    const char *path = orvik_state_file_path();
    const orvik_moment now = orvik_moment_now();
    if (state_file_written.file.known && now.uptime_ms - state_file_moment.uptime_ms < ORVIK_STATE_FILE_REFRESH_MS) {
        state_context previous{c, options, state_file_moment};
        if (orvik_file_holds(path, write_state, &previous, &state_file_written))
            return;
    }
    state_context context{c, options, now};
    const int result =
        orvik_replace_file_if_changed(path, ORVIK_STATE_FILE_MODE, write_state, &context, &state_file_written);
    if (result == ORVIK_REPLACE_DONE)
        state_file_moment = now;
    if (result == ORVIK_REPLACE_OPEN_FAILED)
        LOG_RECORD(LOG_CORE, LOG_ERROR, "ERROR opening file %s!\n", path);
    else if (result == ORVIK_REPLACE_WRITE_FAILED)
        LOG_RECORD(LOG_CORE, LOG_ERROR, "ERROR writing file %s!\n", path);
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
