// What the coordinator and the slaves must agree on: discovery datagrams
// (UDP 12101), the command frame and codes (TCP 12458) and the measurement
// traffic port. One definition each, used by both daemons.
#pragma once

#include <cstddef>
#include <cstdint>

// Text field sizes.
constexpr std::size_t ORVIK_MAC_LEN = 18;  // 17 characters and the terminator
constexpr std::size_t ORVIK_IP_LEN = 16;   // dotted IPv4, 15 characters and the terminator
constexpr std::size_t ORVIK_KEY_LEN = 37;  // "mac-mac" and the terminator
constexpr const char *ORVIK_ZERO_MAC = "00:00:00:00:00:00";
constexpr const char *ORVIK_LOOPBACK_IP = "127.0.0.1";

// Ports.
constexpr uint16_t ORVIK_DISCOVERY_PORT = 12101;
constexpr uint16_t ORVIK_COMMAND_PORT = 12458;
constexpr uint16_t ORVIK_TRAFFIC_PORT = 12538;

// ---- Discovery ----------------------------------------------------------

// "IP?" with its terminator.
constexpr unsigned char ORVIK_DISCOVERY_QUERY[] = {'I', 'P', '?', '\0'};
constexpr std::size_t ORVIK_DISCOVERY_QUERY_LEN = sizeof(ORVIK_DISCOVERY_QUERY);
static_assert(ORVIK_DISCOVERY_QUERY_LEN == 4);

// Reply: line, terminator, filler. 37 = 15 + 1 + 17 + 1 + 1 + 1 + 1.
constexpr std::size_t ORVIK_DISCOVERY_REPLY_LEN = 38;
constexpr std::size_t ORVIK_DISCOVERY_LINE_MAX = ORVIK_DISCOVERY_REPLY_LEN - 1;
static_assert(ORVIK_DISCOVERY_LINE_MAX == (ORVIK_IP_LEN - 1) + 1 + (ORVIK_MAC_LEN - 1) + 1 + 1 + 1 + 1);
constexpr const char *ORVIK_DISCOVERY_REPLY_FORMAT = "%s,%s,%d,%d";
constexpr const char *ORVIK_ALIVE_REPLY_FORMAT = "%s-%s,%s,%d,%d";
constexpr const char *ORVIK_ALIVE_WORD = "alive";
constexpr std::size_t ORVIK_ALIVE_REPLY_LEN = 64;
constexpr int ORVIK_RADIO_INDEX = 2;

// The coordinator receives replies into this many bytes (longer ones are cut).
constexpr std::size_t ORVIK_DISCOVERY_RECEIVE_LEN = 64;

enum orvik_query_kind : int {
    ORVIK_QUERY_NONE = 0,
    ORVIK_QUERY_DISCOVERY = 1, // first token "IP"
    ORVIK_QUERY_ALIVE = 2,     // first token "ALIVE"
};

// Classifies a received datagram: text up to its first zero byte or `length`,
// split at '?', leading '?' skipped, first token decides.
orvik_query_kind orvik_classify_query(const char *datagram, std::size_t length);

// Builds a discovery reply datagram into `out` (ORVIK_DISCOVERY_REPLY_LEN
// bytes): the line cut to 37 characters, a zero byte, zero filler.
void orvik_build_discovery_reply(unsigned char *out, const char *ip, const char *mac, int radioidx,
                                 int eth_index);

// Builds an alive reply datagram into `out` (ORVIK_ALIVE_REPLY_LEN bytes).
void orvik_build_alive_reply(unsigned char *out, const char *ip, const char *mac, int radioidx, int eth_index);

// Parses one reply line with "%15[^,],%17[^,],%d,%d". Returns true when all
// four fields were read (lines without a comma never are).
bool orvik_parse_discovery_line(const char *line, char *ip /*ORVIK_IP_LEN*/, char *mac /*ORVIK_MAC_LEN*/,
                                int *radioidx, int *eth_index);

// ---- Command protocol ---------------------------------------------------

constexpr std::size_t ORVIK_COMMAND_FRAME_LEN = 1024;
constexpr std::size_t ORVIK_REPLY_BUFFER_LEN = 1024;
constexpr const char *ORVIK_COMMAND_FORMAT = "%d,%d,%s %s\n";
constexpr const char *ORVIK_COMMAND_PARSE_FORMAT = "%d,%d,%15s %17s\n";
constexpr const char *ORVIK_ACK = "ack";
constexpr const char *ORVIK_NACK = "nack";
// The slave pauses this long between data and terminator.
constexpr int ORVIK_REPLY_PAUSE_MS = 20;

enum orvik_command_code : int {
    ORVIK_SEND_ATH_MAC = 0,
    ORVIK_GET_MESH_LIST = 1,
    ORVIK_SET_PATTERN = 2,
    // 3 is unassigned
    ORVIK_START_DUMP = 4,
    ORVIK_STOP_TRAINING = 5,
    ORVIK_START_MESH_OPTIMIZATION = 6,
    ORVIK_UNSET_MESH = 7,
    ORVIK_START_TRAINING = 8,
    ORVIK_GET_MODULE_CLIENT_LIST = 9,
    ORVIK_SET_PATTERN_TX = 10,
    ORVIK_SET_PATTERN_RX = 11,
};
constexpr int ORVIK_COMMAND_CODE_MAX = 11;

// Antenna patterns: 0 to 2 directional sectors, 3 omnidirectional. Codes 2,
// 10 and 11 and the fallback carry one; no other number is a pattern.
constexpr int32_t ORVIK_PATTERN_MIN = 0;
constexpr int32_t ORVIK_PATTERN_MAX = 3;
constexpr bool orvik_pattern_valid(int64_t pattern)
{
    return pattern >= ORVIK_PATTERN_MIN && pattern <= ORVIK_PATTERN_MAX;
}

// Name of a command code, or nullptr for 3 and codes outside 0..11.
const char *orvik_command_name(int code);

// Fallback text of ORVIK_SET_PATTERN: built "1.<seconds>.0.<pattern>",
// parsed as enable.seconds.microseconds.pattern.
constexpr const char *ORVIK_FALLBACK_FORMAT = "1.%d.0.%d";
constexpr const char *ORVIK_FALLBACK_PARSE_FORMAT = "%d.%lld.%lld.%d";

// Data line formats of the replies to codes 1 and 5.
constexpr const char *ORVIK_MESH_LIST_LINE_FORMAT = "%17[^,],%d,%d";
constexpr const char *ORVIK_STATS_LINE_FORMAT = "%17[^,],%d,0x%x,%d,%d,%d,%d";

// A parsed request. Unread fields keep the reset values the server uses.
struct orvik_request {
    int code;      // 255 when not read
    int argument;  // -2 when not read
    char ip[46];
    char mac[ORVIK_MAC_LEN];
    // The MAC word went on past its 17 characters: not a MAC, however its
    // first 17 characters look.
    bool mac_too_long;
};

// Parses a request text; returns the number of fields read (4 = complete).
int orvik_parse_request(const char *text, orvik_request *request);
