// The coordinator's named operations on a node, one per command code. Each
// builds its request, runs it through the transport and, for the codes that
// answer with data, turns the reply into records.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "orvik_commander.h"
#include "orvik_observations.h"
#include "orvik_text.h"
#include "orvik_utils.h"

// Runs one command with a reply buffer of its own and maps the result:
// 0 when the node acknowledged, -1 otherwise.
static int send_simple(char *command, int code, int argument, const char *ip_field, const char *mac_field,
                       const char *destination)
{
    // The buffer must start out empty: the transport appends to whatever text is already there,
    // and an exchange that ends without "ack" or "nack" counts as silence only if the reply is
    // still empty.
    char reply[ORVIK_REPLY_BUFFER_LEN] = {};
    // `command` is the caller's frame buffer of ORVIK_COMMAND_FRAME_LEN bytes. It is overwritten
    // here and sent at its full length, however short the request text is.
    int result = orvik_make_and_send_command(command, code, argument, ip_field, mac_field, reply, destination);
    // ORVIK_COMMAND_NOT_ACKED and ORVIK_COMMAND_FAILED both become -1, so callers can't tell a
    // refusing node from one out of reach or skipped for this pass. Any reply text is dropped with
    // the local buffer.
    return result == ORVIK_COMMAND_DONE ? 0 : -1;
}

// Steps over `literal` if the text at the cursor starts with it. On a mismatch the cursor stays
// where it was. The comparison is exact, so ",0x" does not accept ",0X".
static bool expect(const char **cursor, const char *literal)
{
    std::size_t length = std::strlen(literal);
    if (std::strncmp(*cursor, literal, length) != 0)
        return false;
    *cursor += length;
    return true;
}

static bool scan_int(const char **cursor, int32_t *value)
{
    // The cursor is both the place to read from and the place to store the end of the number, so
    // that the next expect() starts right behind it.
    return orvik_scan_int(*cursor, value, cursor) == 1;
}

static bool scan_hex(const char **cursor, int32_t *value)
{
    return orvik_scan_hex(*cursor, value, cursor);
}

// One line of a mesh list reply: "%17[^,],%d,%d".
static bool parse_mesh_list_line(const char *line, char *mac, int32_t *radioidx, int32_t *pattern)
{
    const char *p = line;
    // The chain stops at the first part that doesn't fit, so the outputs may be partly filled when
    // this returns false; use them only on true. Text behind the last number is not looked at.
    return orvik_scan_field(&p, mac, ORVIK_MAC_LEN - 1) && expect(&p, ",") && scan_int(&p, radioidx) &&
           expect(&p, ",") && scan_int(&p, pattern);
}

// One line of a statistics reply: "%17[^,],%d,0x%x,%d,%d,%d,%d".
static bool parse_statistics_line(const char *line, node_statistics *s)
{
    const char *p = line;
    // Only the pattern is hexadecimal, and its "0x" is consumed with the comma before it. Behind
    // the MAC, ",0,0x2,300,40,38,290" gives radio_id 0, pattern 2, avg_bitrate 300, nframes 40,
    // nfeedback 38 and avg_bitrate_ma 290.
    return orvik_scan_field(&p, s->mac, ORVIK_MAC_LEN - 1) && expect(&p, ",") && scan_int(&p, &s->radio_id) &&
           expect(&p, ",0x") && scan_hex(&p, &s->pattern) && expect(&p, ",") && scan_int(&p, &s->avg_bitrate) &&
           expect(&p, ",") && scan_int(&p, &s->nframes) && expect(&p, ",") && scan_int(&p, &s->nfeedback) &&
           expect(&p, ",") && scan_int(&p, &s->avg_bitrate_ma);
}

int orvik_send_ath_mac(char *command, struct ath *a, const char *mac)
{
    if (a == nullptr) {
        LOG_RECORD(LOG_CORE, LOG_ERROR, "NULL pointer exception for ath\n");
        return -1;
    }
    return send_simple(command, ORVIK_SEND_ATH_MAC, -1, ORVIK_LOOPBACK_IP, mac, a->ip);
}

// Asks the node at the ath's address and adds its answer to the neighbours already listed. Nothing
// is cleared or checked for duplicates, so a second call without a flush in between lists the same
// neighbours twice.
int orvik_get_mesh_list(char *command, struct ath *a)
{
    if (a == nullptr) {
        LOG_RECORD(LOG_CORE, LOG_ERROR, "NULL pointer exception for ath\n");
        return -1;
    }
    char reply[ORVIK_REPLY_BUFFER_LEN] = {};
    if (orvik_make_and_send_command(command, ORVIK_GET_MESH_LIST, -1, ORVIK_LOOPBACK_IP, ORVIK_ZERO_MAC, reply,
                                    a->ip) != ORVIK_COMMAND_DONE)
        return -1;
    return orvik_read_mesh_list_reply(reply, a);
}

int orvik_read_mesh_list_reply(char *reply, struct ath *a)
{
    char *cursor = reply;
    // Lines are cut in place, so the reply can't be read as one text afterwards.
    for (char *line = orvik_cut_line(&cursor); line != nullptr; line = orvik_cut_line(&cursor)) {
        LOG_RECORD(LOG_CORE, LOG_DEBUG, "CMD 1: token: %s\n", orvik_escaped<ORVIK_REPLY_BUFFER_LEN>(line).text);
        char mac[ORVIK_MAC_LEN] = {};
        // Starts at -1, the same value that marks a line to be left out: a line ending in ",-1,2"
        // parses but adds no neighbour.
        int32_t radioidx = -1;
        int32_t pattern = -1;
        if (!parse_mesh_list_line(line, mac, &radioidx, &pattern) || radioidx == -1)
            continue;
        auto *n = static_cast<struct neighbour *>(std::calloc(1, sizeof(struct neighbour)));
        if (n == nullptr) {
            LOG_RECORD(LOG_CORE, LOG_ERROR, "Memory allocation error for neighbour\n");
            // Neighbours from earlier lines stay linked and counted, so after -1 the list may be
            // partly filled.
            return -1;
        }
        orvik_copy_text(n->mac, sizeof n->mac, mac);
        n->radioidx = radioidx;
        n->pattern = pattern;
        INIT_SA_LIST_HEAD(&n->list);
        // From here the ath's list holds the allocation. The link and neighbour_count change
        // together, so that the count keeps matching the list.
        sa_list_add(&n->list, &a->neighbours);
        a->neighbour_count++;
    }
    return 0;
}

int orvik_set_pattern_with_fallback(char *command, const char *destination, const char *peer_mac, int pattern,
                                    int fallback_pattern, int fallback_delay_s)
{
    char fallback[ORVIK_IP_LEN] = "000.000.000.000";
    // The request has no field of its own for a fallback, so the text travels in the IP field,
    // delay first and then pattern. snprintf keeps it within ORVIK_IP_LEN.
    snprintf(fallback, sizeof fallback, ORVIK_FALLBACK_FORMAT, fallback_delay_s, fallback_pattern);
    return send_simple(command, ORVIK_SET_PATTERN, pattern, fallback, peer_mac, destination);
}

int orvik_set_pattern(char *command, const char *destination, const char *peer_mac, int pattern)
{
    // Same command code as the variant with a fallback; here the IP field holds the loopback
    // address instead of a delay and pattern.
    return send_simple(command, ORVIK_SET_PATTERN, pattern, ORVIK_LOOPBACK_IP, peer_mac, destination);
}

int orvik_start_dump(char *command, const char *destination, const char *peer_mac)
{
    return send_simple(command, ORVIK_START_DUMP, -1, ORVIK_LOOPBACK_IP, peer_mac, destination);
}

int orvik_stop_training(char *command, struct mesh_pair *mp, const char *peer_mac, const char *asked_mac,
                        const char *destination)
{
    // A negative expected pattern turns the comparison off; the check for a valid pattern still
    // applies.
    return orvik_stop_training_expecting(command, mp, peer_mac, asked_mac, destination, -1);
}

// `peer_mac` picks the line of the reply and `asked_mac` the side of the entry to fill. A result
// of 0 means the exchange went through, not that the entry was written: without usable statistics
// it keeps its old contents. Both pointers are checked before sending, so a call with nowhere to
// store a result doesn't stop the node's training.
int orvik_stop_training_expecting(char *command, struct mesh_pair *mp, const char *peer_mac, const char *asked_mac,
                                  const char *destination, int expected_pattern)
{
    if (mp == nullptr) {
        LOG_RECORD(LOG_CORE, LOG_ERROR, "NULL pointer exception for mesh_pair\n");
        return -1;
    }
    if (mp->txcs == nullptr) {
        LOG_RECORD(LOG_CORE, LOG_ERROR, "NULL pointer exception for mesh_pair->txcs\n");
        return -1;
    }
    char reply[ORVIK_REPLY_BUFFER_LEN] = {};
    if (orvik_make_and_send_command(command, ORVIK_STOP_TRAINING, -1, ORVIK_LOOPBACK_IP, ORVIK_ZERO_MAC, reply,
                                    destination) != ORVIK_COMMAND_DONE)
        return -1;

    // txcs_count is read but not advanced here, so calls for the left and right node fill two
    // halves of one entry as long as the caller leaves the count alone.
    int32_t k = mp->txcs_count;
    node_statistics stats {};
    if (!orvik_find_peer_statistics(reply, peer_mac, &stats)) {
        LOG_RECORD(LOG_CORE, LOG_INFO, "No statistics for %s in the reply of %s\n", peer_mac ? peer_mac : "",
                   destination ? destination : "");
        orvik_observe_missing_statistics(destination, peer_mac);
        return 0;
    }
    if (stats.radio_id != ORVIK_RADIO_INDEX) {
        LOG_RECORD(LOG_CORE, LOG_ERROR, "UNEXPECTED radio index\n");
        return 0;
    }
    // The pattern goes on into fallbacks, pushes and the state file: a
    // report of a pattern that does not exist, or of another one than was
    // set, measured something else and is as good as none.
    if (!orvik_pattern_valid(stats.pattern) || (expected_pattern >= 0 && stats.pattern != expected_pattern)) {
        // With pattern 2 expected, a report of 3 ends here; with -1 expected, a valid 3 is
        // accepted.
        LOG_RECORD(LOG_CORE, LOG_ERROR, "Statistics of %s for %s report pattern %d, pattern %d was set: not used\n",
                   destination ? destination : "", peer_mac ? peer_mac : "", stats.pattern, expected_pattern);
        orvik_observe_missing_statistics(destination, peer_mac);
        return 0;
    }
    // The entry being measured; an index outside the table is a caller's
    // fault and must not write past it.
    if (k < 0 || k >= ORVIK_TXCS_ENTRIES) {
        LOG_RECORD(LOG_CORE, LOG_ERROR, "Invalid txcs index %d\n", k);
        return -1;
    }
    mp->radio_id = ORVIK_RADIO_INDEX;
    struct txcs *entry = &mp->txcs[k];
    // Anything but a match with mac_L, a null `asked_mac` included, is stored as the right side.
    bool left = asked_mac != nullptr && std::strncmp(asked_mac, mp->mac_L, ORVIK_MAC_LEN) == 0;
    if (left) {
        entry->pattern_L = stats.pattern;
        entry->avg_bitrate_L = static_cast<float>(stats.avg_bitrate);
        entry->avg_bitrate_ma_L = static_cast<float>(stats.avg_bitrate_ma);
        entry->nframes_L = stats.nframes;
        entry->nfeedback_L = stats.nfeedback;
    } else {
        entry->pattern_R = stats.pattern;
        entry->avg_bitrate_R = static_cast<float>(stats.avg_bitrate);
        entry->avg_bitrate_ma_R = static_cast<float>(stats.avg_bitrate_ma);
        entry->nframes_R = stats.nframes;
        entry->nfeedback_R = stats.nfeedback;
    }
    LOG_RECORD(LOG_CORE, LOG_INFO,
               "Round\t| Mac\t\t\t| Radio_id \t| Pattern index\t| avg_bitrate\t| nframes\t| nfeedback\t|avg_bitrate_ma\n");
    LOG_RECORD(LOG_CORE, LOG_INFO, "%d\t| %s\t| %d\t\t| %d\t\t| %.0f\t| %d\t\t| %d\t| %.0f\t\n", k,
               left ? mp->mac_L : mp->mac_R, mp->radio_id, left ? entry->pattern_L : entry->pattern_R,
               static_cast<double>(left ? entry->avg_bitrate_L : entry->avg_bitrate_R),
               left ? entry->nframes_L : entry->nframes_R, left ? entry->nfeedback_L : entry->nfeedback_R,
               static_cast<double>(left ? entry->avg_bitrate_ma_L : entry->avg_bitrate_ma_R));
    return 0;
}

// Cuts `reply` up while searching. `stats` is written only on a match, and a null `peer_mac`
// matches nothing. The MAC comparison is case-sensitive.
bool orvik_find_peer_statistics(char *reply, const char *peer_mac, node_statistics *stats)
{
    char *cursor = reply;
    for (char *line = orvik_cut_line(&cursor); line != nullptr; line = orvik_cut_line(&cursor)) {
        LOG_RECORD(LOG_CORE, LOG_DEBUG, "Line: %s\n", orvik_escaped<ORVIK_REPLY_BUFFER_LEN>(line).text);
        node_statistics candidate {};
        if (parse_statistics_line(line, &candidate) && peer_mac != nullptr &&
            std::strncmp(candidate.mac, peer_mac, ORVIK_MAC_LEN) == 0) {
            *stats = candidate;
            return true;
        }
    }
    return false;
}

int orvik_start_mesh_optimization(char *command, struct ath *a, const char *mac)
{
    if (a == nullptr) {
        LOG_RECORD(LOG_CORE, LOG_ERROR, "NULL pointer exception for ath\n");
        return -1;
    }
    return send_simple(command, ORVIK_START_MESH_OPTIMIZATION, -1, ORVIK_LOOPBACK_IP, mac, a->ip);
}

int orvik_start_training(char *command, const char *destination, const char *target_ip)
{
    // The IP field names the training target, while `destination` is the node that receives the
    // command.
    return send_simple(command, ORVIK_START_TRAINING, -1, target_ip, ORVIK_ZERO_MAC, destination);
}

// The caller supplies `reply`, which must hold ORVIK_REPLY_BUFFER_LEN bytes and be empty on entry,
// since the transport appends to it. Reading the text is left to the caller.
int orvik_get_module_client_list(char *command, struct ath *a, char *reply)
{
    if (a == nullptr) {
        LOG_RECORD(LOG_CORE, LOG_ERROR, "NULL pointer exception for ath\n");
        return -1;
    }
    if (reply == nullptr) {
        LOG_RECORD(LOG_CORE, LOG_ERROR, "NULL pointer exception for reply\n");
        return -1;
    }
    int result = orvik_make_and_send_command(command, ORVIK_GET_MODULE_CLIENT_LIST, -1, ORVIK_LOOPBACK_IP,
                                             ORVIK_ZERO_MAC, reply, a->ip);
    return result == ORVIK_COMMAND_DONE ? 0 : -1;
}

int orvik_set_pattern_tx(char *command, const char *destination, const char *peer_mac, int pattern)
{
    return send_simple(command, ORVIK_SET_PATTERN_TX, pattern, ORVIK_LOOPBACK_IP, peer_mac, destination);
}

int orvik_set_pattern_rx(char *command, const char *destination, int pattern)
{
    // Unlike the transmit pattern, the receive pattern is sent without a peer, so the MAC field is
    // the zero MAC.
    return send_simple(command, ORVIK_SET_PATTERN_RX, pattern, ORVIK_LOOPBACK_IP, ORVIK_ZERO_MAC, destination);
}
