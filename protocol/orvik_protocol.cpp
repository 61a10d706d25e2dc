/*
 * Reads discovery datagrams, reply lines and command requests, and builds the fixed-length reply
 * datagrams, keeping no state between calls. Text is taken strictly left to right, and parsing
 * stops at the first field that cannot be read. Replies are formatted into a local line and then
 * copied over a zeroed buffer, so a reply carries no leftover bytes of the caller's.
 */
#include "orvik_protocol.h"

#include <cstdio>
#include <cctype>
#include <cstring>

#include "orvik_text.h"

orvik_query_kind orvik_classify_query(const char *datagram, std::size_t length)
{
    if (datagram == nullptr)
        return ORVIK_QUERY_NONE;
    std::size_t end = 0;
    while (end < length && datagram[end] != '\0')
        ++end;
    std::size_t start = 0;
    while (start < end && datagram[start] == '?')
        ++start;
    std::size_t stop = start;
    while (stop < end && datagram[stop] != '?')
        ++stop;
    std::size_t token_len = stop - start;
    if (token_len == 2 && std::memcmp(datagram + start, "IP", 2) == 0)
        return ORVIK_QUERY_DISCOVERY;
    if (token_len == 5 && std::memcmp(datagram + start, "ALIVE", 5) == 0)
        return ORVIK_QUERY_ALIVE;
    return ORVIK_QUERY_NONE;
}

void orvik_build_discovery_reply(unsigned char *out, const char *ip, const char *mac, int radioidx,
                                 int eth_index)
{
    char line[ORVIK_DISCOVERY_REPLY_LEN] = {};
    snprintf(line, sizeof line, ORVIK_DISCOVERY_REPLY_FORMAT, ip, mac, radioidx, eth_index);
    std::memset(out, 0, ORVIK_DISCOVERY_REPLY_LEN);
    std::memcpy(out, line, std::strlen(line));
}

void orvik_build_alive_reply(unsigned char *out, const char *ip, const char *mac, int radioidx, int eth_index)
{
    // The longest line just fits: "alive-" 6, address 15, MAC 17, two int values of up to 11 and
    // three commas make 63 characters, plus the terminator.
    char line[ORVIK_ALIVE_REPLY_LEN] = {};
    snprintf(line, sizeof line, ORVIK_ALIVE_REPLY_FORMAT, ORVIK_ALIVE_WORD, ip, mac, radioidx, eth_index);
    std::memset(out, 0, ORVIK_ALIVE_REPLY_LEN);
    std::memcpy(out, line, std::strlen(line));
}

bool orvik_parse_discovery_line(const char *line, char *ip, char *mac, int *radioidx, int *eth_index)
{
    if (line == nullptr || std::strchr(line, ',') == nullptr)
        return false;
    // "%15[^,],%17[^,],%d,%d" without sscanf's undefined integer overflow.
    const char *p = line;
    int32_t radio = 0;
    int32_t index = 0;
    // The comma is tested, and `p` moved past it, only after its field was read. `ip` and `mac`
    // may already be written when a later field fails; the two integers are stored only on
    // success.
    if (!orvik_scan_field(&p, ip, ORVIK_IP_LEN - 1) || *p++ != ',')
        return false;
    if (!orvik_scan_field(&p, mac, ORVIK_MAC_LEN - 1) || *p++ != ',')
        return false;
    if (orvik_scan_int(p, &radio, &p) != 1 || *p++ != ',')
        return false;
    if (orvik_scan_int(p, &index, &p) != 1)
        return false;
    *radioidx = radio;
    *eth_index = index;
    return true;
}

const char *orvik_command_name(int code)
{
    switch (code) {
    case ORVIK_SEND_ATH_MAC: return "ORVIK_SEND_ATH_MAC";
    case ORVIK_GET_MESH_LIST: return "ORVIK_GET_MESH_LIST";
    case ORVIK_SET_PATTERN: return "ORVIK_SET_PATTERN";
    case ORVIK_START_DUMP: return "ORVIK_START_DUMP";
    case ORVIK_STOP_TRAINING: return "ORVIK_STOP_TRAINING";
    case ORVIK_START_MESH_OPTIMIZATION: return "ORVIK_START_MESH_OPTIMIZATION";
    case ORVIK_UNSET_MESH: return "ORVIK_UNSET_MESH";
    case ORVIK_START_TRAINING: return "ORVIK_START_TRAINING";
    case ORVIK_GET_MODULE_CLIENT_LIST: return "ORVIK_GET_MODULE_CLIENT_LIST";
    case ORVIK_SET_PATTERN_TX: return "ORVIK_SET_PATTERN_TX";
    case ORVIK_SET_PATTERN_RX: return "ORVIK_SET_PATTERN_RX";
    default: return nullptr;
    }
}

int orvik_parse_request(const char *text, orvik_request *request)
{
    // Reset before anything can return, so a partly read request never shows values of an earlier
    // one.
    request->code = 255;
    request->argument = -2;
    std::memset(request->ip, 0, sizeof request->ip);
    std::memset(request->mac, 0, sizeof request->mac);
    request->mac_too_long = false;
    if (text == nullptr)
        return 0;
    // The same fields as "%d,%d,%15s %17s", with integers outside the int32
    // range counted as unread instead of overflowing.
    const char *p = text;
    int32_t number = 0;
    if (orvik_scan_int(p, &number, &p) != 1)
        return 0;
    request->code = number;
    // Text ending here, such as "5", is a request with one field read, and `argument` stays -2.
    if (*p != ',')
        return 1;
    ++p;
    if (orvik_scan_int(p, &number, &p) != 1)
        return 1;
    request->argument = number;
    if (*p != ',')
        return 2;
    ++p;
    if (!orvik_scan_word(&p, request->ip, 15))
        return 2;
    if (!orvik_scan_word(&p, request->mac, 17))
        return 3;
    // The newline that ends a command is white space and does not count as excess. The cast is
    // needed because isspace is undefined for negative char values.
    request->mac_too_long = *p != '\0' && std::isspace(static_cast<unsigned char>(*p)) == 0;
    return 4;
}
