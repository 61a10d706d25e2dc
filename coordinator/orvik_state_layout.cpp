/*
 * Writes the coordinator's state as one JSON object, member by member in the order of the calls,
 * so whatever is opened must be closed in reverse order before the next section starts.
 * orvik_state_layout_write drives it: it has the registry indexed first, because the node and
 * trained-pair sections look interfaces up there, and then calls one writer per section. Two
 * sources are joined: the coordinator's lists, and the observations from orvik_observed(), matched
 * to list entries by IP or key text. Where an observation, table or registry entry is absent, its
 * members are still written, as null, zero or false, or handed on as -1 for a pattern.
 */
#include "orvik_state_layout.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "orvik_registry_index.h"
#include "orvik_state_training.h"
#include "orvik_version.h"

// An unset moment becomes null instead of being left out, so the member is there either way.
// Callers with no observation pass an empty orvik_moment{} for the same purpose. `uptime_ms` is on
// the clock the state file's refresh period is measured with.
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
    // Written beside the configured address because the two can differ. The text is used within
    // this one expression, so it stays valid even when the result is a temporary.
    orvik_json_string(w, "broadcast_address_in_use", orvik_broadcast_address_in_use(options->broadcast_address).text);
    orvik_json_int(w, "broadcast_port", options->broadcast_port);
    orvik_json_int(w, "training_hour", options->training_start_hour);
    orvik_json_int(w, "training_frequency_minutes", options->training_frequency_minutes);
    orvik_json_close_object(w);
}

// ---- Training ------------------------------------------------------------------

const struct mesh_pair *orvik_state_pair_in_training(const struct coordinator *c)
{
    // orvik_state_sources_generation finds the running table through this function too, so the
    // table watched for changes is the one the document shows.
    const orvik_training_progress &training = orvik_observed()->training;
    if (!training.in_progress)
        return nullptr;
    SA_LIST_FOR_EACH(mp, &c->mesh_pair_list, struct mesh_pair, list)
    {
        // The match is by key text, not by a kept pointer, so a pair removed during its training
        // is simply not found.
        if (std::strncmp(mp->key, training.key, ORVIK_KEY_LEN) == 0)
            return mp;
    }
    return nullptr;
}

static void write_training(orvik_json *w, const struct coordinator *c)
{
    // An empty time means no training has been recorded, and is written as null rather than as an
    // empty string.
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
    // The counters are taken from the progress record only while a training runs; otherwise a
    // leftover count would look like work under way. `steps` falls back to the full table when
    // idle or when no number is set: running with steps 6 gives 6, running with steps 0 gives
    // ORVIK_TXCS_ENTRIES.
    orvik_json_int(w, "steps_done", training.in_progress ? training.steps_done : 0);
    orvik_json_int(w, "steps", training.in_progress && training.steps > 0 ? training.steps : ORVIK_TXCS_ENTRIES);
    // Depends on the moment's own `set`, not on `in_progress`, so a start time can appear while no
    // training runs.
    write_moment(w, "started", training.started);
    orvik_json_int(w, "stage_pairs", orvik_observed()->stage_pairs);
    orvik_json_int(w, "stage_pairs_done", orvik_observed()->stage_pairs_done);
    // The sweep's table as measured so far, so a reader sees each measurement
    // as it is made.
    const struct mesh_pair *mp = orvik_state_pair_in_training(c);
    // `mp` is non-null only while a training runs, so `steps_done` belongs to this table. It is
    // passed on as the number of entries measured so far; write_trained_pair passes the full
    // ORVIK_TXCS_ENTRIES instead.
    if (mp != nullptr && mp->txcs != nullptr) {
        orvik_state_write_table(w, mp->txcs, &training.windows, training.steps_done);
    } else {
        orvik_json_null(w, "table");
        orvik_json_null(w, "reported_patterns");
    }
    // Tested apart from the table: when the pair has left the list, the table is null but the
    // windows are still written from the progress record.
    if (training.in_progress) {
        orvik_state_write_windows(w, training.windows);
        orvik_state_write_confirmed(w, training.windows, nullptr);
    } else {
        orvik_json_null(w, "windows");
        orvik_json_null(w, "confirmed");
    }
    orvik_json_close_object(w);
}

// ---- Observations by name --------------------------------------------------------
// Observations are kept in the order they were first made, which is the
// order a document visits them in (or its reverse, for the trained pairs,
// newest first): a search starts where the last one ended.

static const orvik_node_observation *observed_node_from(const char *ip, int32_t *hint)
{
    const orvik_observations *observed = orvik_observed();
    const int32_t count = observed->node_count;
    // Goes once round the array from the hint: with 4 nodes and hint 2 it tries 2, 3, 0, 1. A hit
    // at 3 leaves the hint at 0 for the next search, and a miss leaves it unchanged. With no nodes
    // the loop body is not entered, so there is no remainder by zero. The hint must not be
    // negative, since the index would be negative too.
    for (int32_t k = 0; k < count; ++k) {
        const int32_t i = (*hint + k) % count;
        if (std::strncmp(observed->nodes[i].ip, ip, ORVIK_IP_LEN) == 0) {
            *hint = (i + 1) % count;
            return &observed->nodes[i];
        }
    }
    return nullptr;
}

// The mirror of observed_node_from: it steps downwards, because the trained pairs are visited
// newest first while observations are kept oldest first. A hit at 0 moves the hint to the last
// entry. The hint may be -1, which is what the caller passes when there are no observed pairs; the
// loop then does not run.
static const orvik_pair_observation *observed_pair_from(const char *key, int32_t *hint)
{
    const orvik_observations *observed = orvik_observed();
    const int32_t count = observed->pair_count;
    for (int32_t k = 0; k < count; ++k) {
        // The remainder of a negative number is negative in C++, so `count` is added before the
        // second one. With count 5, hint 1 and k 3: (1 - 3) % 5 is -2, plus 5 is 3, so the entries
        // tried are 1, 0, 4, 3.
        const int32_t i = ((*hint - k) % count + count) % count;
        if (std::strncmp(observed->pairs[i].key, key, ORVIK_KEY_LEN) == 0) {
            *hint = i - 1 >= 0 ? i - 1 : count - 1;
            return &observed->pairs[i];
        }
    }
    return nullptr;
}

// ---- Nodes -----------------------------------------------------------------------

static void write_interface(orvik_json *w, const struct ath *a)
{
    // Has no name because it is an element of the `interfaces` array that open_node left open.
    orvik_json_open_object(w, nullptr);
    orvik_json_string_n(w, "mac", a->mac, sizeof a->mac);
    orvik_json_bool(w, "mesh_node", a->is_mesh_node);
    orvik_json_int(w, "radio_index", a->radioidx);
    orvik_json_int(w, "eth_index", a->eth_index);
    orvik_json_int(w, "neighbours", a->neighbour_count);
    orvik_state_write_pattern(w, "rx_pattern", a->rx_pattern);
    orvik_json_close_object(w);
}

// Opens the node's object and its array of interfaces.
static void open_node(orvik_json *w, const char *ip, bool registered, int32_t *hint)
{
    orvik_json_open_object(w, nullptr);
    orvik_json_string_n(w, "ip", ip, ORVIK_IP_LEN);
    orvik_json_bool(w, "registered", registered);
    // An IP that was never observed is written as not answering, with no failed commands and null
    // times.
    const orvik_node_observation *node = observed_node_from(ip, hint);
    orvik_json_bool(w, "answering", node != nullptr && node->answering);
    write_moment(w, "last_seen", node != nullptr ? node->last_seen : orvik_moment{});
    orvik_json_int(w, "failed_commands", node != nullptr ? node->failed_commands : 0);
    write_moment(w, "last_failed_command", node != nullptr ? node->last_failed_command : orvik_moment{});
    orvik_json_open_array(w, "interfaces");
}

// Closes what open_node left open, the array before the object. The calls to write_interface
// belong between the two.
static void close_node(orvik_json *w)
{
    orvik_json_close_array(w);
    orvik_json_close_object(w);
}

static void write_nodes(orvik_json *w, const struct coordinator *c)
{
    // One hint serves both passes. It only decides where a search starts, so a poor value costs
    // time but does not change the result.
    int32_t hint = 0;
    orvik_json_open_array(w, "nodes");
    // Registered nodes first, each with all its interfaces.
    SA_LIST_FOR_EACH(node, &c->ath_list, struct ath, list)
    {
        // The list holds interfaces, and several can share one IP. Only the entry the index
        // returns for that IP opens a node, so a node with three interfaces is written once, not
        // three times. The test compares pointers, so the index must have been built from this
        // same list.
        if (orvik_registry_ip(c, node->ip) != node)
            continue;
        open_node(w, node->ip, true, &hint);
        // The cursor yields the interfaces registered with this IP, wherever they stand in the
        // list, until it returns nullptr.
        orvik_registry_cursor cursor = orvik_registry_with_ip(c, node->ip);
        for (const struct ath *a = orvik_registry_next(&cursor); a != nullptr; a = orvik_registry_next(&cursor))
            write_interface(w, a);
        close_node(w);
    }
    // Then nodes known from before that are not registered now.
    const orvik_observations *observed = orvik_observed();
    for (int32_t i = 0; i < observed->node_count; ++i) {
        const orvik_node_observation &node = observed->nodes[i];
        // Registered nodes were written by the first pass; without this test they would appear
        // twice.
        if (orvik_registry_ip(c, node.ip) != nullptr)
            continue;
        // Closed at once, so `interfaces` is an empty array for a node that is no longer
        // registered.
        open_node(w, node.ip, false, &hint);
        close_node(w);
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
        // The scores have no names: a score's position in the array is its pattern number.
        for (int p = 0; p < ORVIK_PATTERN_COUNT; ++p)
            orvik_json_float(w, nullptr, rx.scores[p]);
        orvik_json_close_array(w);
        orvik_json_int(w, "chosen", rx.chosen);
        write_moment(w, "at", rx.at);
        orvik_json_open_array(w, "history");
        // Bounded by ORVIK_HISTORY_LEN as well as by the count, so a count beyond that length does
        // not carry the index past it. Each row is an array of two, the time in milliseconds and
        // then the pattern chosen.
        for (int32_t k = 0; k < rx.history_count && k < ORVIK_HISTORY_LEN; ++k) {
            orvik_json_open_array(w, nullptr);
            orvik_json_int(w, nullptr, rx.history_at_ms[k]);
            orvik_json_int(w, nullptr, rx.history_chosen[k]);
            orvik_json_close_array(w);
        }
        orvik_json_close_array(w);
        orvik_json_close_object(w);
    }
    orvik_json_close_array(w);
}

// ---- Pairs -----------------------------------------------------------------------

static void write_mesh_pairs(orvik_json *w, const struct coordinator *c)
{
    orvik_json_open_array(w, "mesh_pairs");
    SA_LIST_FOR_EACH(mp, &c->mesh_pair_list, struct mesh_pair, list)
    {
        orvik_json_open_object(w, nullptr);
        // The MACs are the key's halves.
        orvik_json_string_n(w, "key", mp->key, sizeof mp->key);
        orvik_json_string_n(w, "left_ip", mp->ip_L, sizeof mp->ip_L);
        orvik_json_string_n(w, "right_ip", mp->ip_R, sizeof mp->ip_R);
        // Only the flag is given here. The table of a pair being measured is written under
        // `training`, and finished ones under `trained_pairs`.
        orvik_json_bool(w, "trained", mp->trained);
        orvik_json_close_object(w);
    }
    orvik_json_close_array(w);
}

// An end of a trained pair; its MAC is its half of the key.
static void write_pair_end(orvik_json *w, const char *name, const struct coordinator *c, const char *mac,
                           const char *ip, int32_t tx_pattern)
{
    orvik_json_open_object(w, name);
    orvik_json_string_n(w, "ip", ip, ORVIK_IP_LEN);
    orvik_json_int(w, "tx_pattern", tx_pattern);
    // From the node's current registry entry; the pair's own references may be stale.
    const struct ath *node = orvik_registry_mac(c, mac);
    // An unregistered node gets -1 as its pattern. `registered` on the next line tells it from a
    // registered node whose own pattern is -1.
    orvik_state_write_pattern(w, "rx_pattern", node != nullptr ? node->rx_pattern : -1);
    orvik_json_bool(w, "registered", node != nullptr);
    orvik_json_close_object(w);
}

// Joins three sources for one pair: the trained record, the registry (for the receive patterns)
// and the observation found by key. The observation and the table can each be absent
// independently, so each has its own null branch.
static void write_trained_pair(orvik_json *w, const struct coordinator *c, const struct trained_mesh_pair *tmp,
                               int32_t *hint)
{
    orvik_json_open_object(w, nullptr);
    orvik_json_string_n(w, "key", tmp->key, sizeof tmp->key);
    write_pair_end(w, "left", c, tmp->mac_L, tmp->ip_L, tmp->tx_pattern_L);
    write_pair_end(w, "right", c, tmp->mac_R, tmp->ip_R, tmp->tx_pattern_R);
    // The hint comes from the caller's loop and is moved on by each hit, so pairs visited in the
    // expected order are found at the first try.
    const orvik_pair_observation *pair = observed_pair_from(tmp->key, hint);
    write_moment(w, "trained_at", pair != nullptr ? pair->trained_at : orvik_moment{});
    if (pair != nullptr) {
        orvik_json_int(w, "measurements_complete", pair->steps_complete);
        orvik_state_write_windows(w, pair->windows);
        orvik_state_write_confirmed(w, pair->windows, tmp->txcs);
    } else {
        orvik_json_null(w, "measurements_complete");
        orvik_json_null(w, "windows");
        orvik_json_null(w, "confirmed");
    }
    // Called with nullptr as well when the pair has no observation.
    orvik_state_write_history(w, pair);
    // Each member made from the table is written as null here, and the object has to be closed
    // before this early return. A new member taken from the table needs its null in this branch
    // too.
    if (tmp->txcs == nullptr) {
        orvik_json_null(w, "table");
        orvik_json_null(w, "reported_patterns");
        orvik_json_null(w, "chosen");
        orvik_json_null(w, "omni");
        orvik_json_close_object(w);
        return;
    }
    // The windows are optional: a pair without an observation still gets its table.
    orvik_state_write_table(w, tmp->txcs, pair != nullptr ? &pair->windows : nullptr, ORVIK_TXCS_ENTRIES);
    const int chosen = orvik_chosen_entry(tmp);
    // Its patterns are the ends' transmit patterns.
    orvik_json_open_object(w, "chosen");
    orvik_state_write_pattern(w, "index", chosen);
    // A negative index means that no entry is chosen. It must not reach the table, so the sum is
    // null instead.
    if (chosen >= 0)
        orvik_json_float(w, "sum_ma_kbps", static_cast<float>(orvik_two_way_sum(tmp->txcs[chosen])));
    else
        orvik_json_null(w, "sum_ma_kbps");
    orvik_json_close_object(w);
    // Entry 15: pattern 3 at both ends.
    orvik_json_open_object(w, "omni");
    orvik_json_float(w, "sum_ma_kbps", static_cast<float>(orvik_two_way_sum(tmp->txcs[ORVIK_BENCH_ENTRY])));
    orvik_json_close_object(w);
    orvik_json_close_object(w);
}

static void write_failures(orvik_json *w)
{
    const orvik_observations *observed = orvik_observed();
    orvik_json_open_object(w, "failures");
    orvik_json_int(w, "total", observed->failure_total);
    orvik_json_open_object(w, "by_kind");
    // The loop's number is both the index of the total and the source of its name, so a kind with
    // no failures still appears, with 0.
    for (int kind = 0; kind < ORVIK_FAILURE_KIND_COUNT; ++kind)
        orvik_json_int(w, orvik_failure_kind_name(kind), observed->failure_totals[kind]);
    orvik_json_close_object(w);
    orvik_json_open_array(w, "recent");
    const orvik_failure *f = nullptr;
    // No count is consulted: orvik_observed_failure returns nullptr past the last kept failure,
    // and that ends the loop.
    for (int32_t i = 0; (f = orvik_observed_failure(i)) != nullptr; ++i) {
        orvik_json_open_object(w, nullptr);
        orvik_json_string(w, "kind", orvik_failure_kind_name(f->kind));
        write_moment(w, "at", f->at);
        // A failure that belongs to no particular node has an empty IP, written as null.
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

void orvik_state_layout_write(orvik_json *w, struct coordinator *c, const coordinator_options *options,
                              const orvik_moment &written)
{
    // Has to come before write_nodes and write_trained_pair, whose lookups by IP and MAC go
    // through this index. `c` is not tested here; orvik_state_file_write_at turns a null one away
    // first.
    orvik_registry_index(c);
    orvik_json_open_object(w, nullptr);
    orvik_json_string(w, "format", "orvik-state");
    orvik_json_int(w, "format_version", ORVIK_STATE_FORMAT_VERSION);
    char version[64];
    // snprintf cuts a longer version at 63 characters and still ends it with a zero.
    snprintf(version, sizeof version, "%s %s", ORVIK_VERSION, ORVIK_BUILD);
    orvik_json_string(w, "program_version", version);
    orvik_state_write_row_columns(w);
    write_moment(w, "written", written);
    write_moment(w, "coordinator_started", orvik_observed()->started);
    write_settings(w, options);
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
    // The one hint is carried through the whole loop. With no observed pairs it starts at -1,
    // which observed_pair_from accepts.
    SA_LIST_FOR_EACH(tmp, &c->trained_mesh_pair_list, struct trained_mesh_pair, list)
    {
        write_trained_pair(w, c, tmp, &hint);
    }
    orvik_json_close_array(w);
    write_failures(w);
    orvik_json_close_object(w);
}
