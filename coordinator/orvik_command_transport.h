// The coordinator's end of one command exchange: one TCP connection per
// command, a 1024-byte request frame, optional data, then "ack" or "nack";
// and the repeat policy around it.
#pragma once

#include "orvik_command_results.h"
#include "orvik_records.h"

// Each read of a reply waits at most this long, and the whole reply of one
// exchange at most ORVIK_EXCHANGE_READ_LIMIT_S: a node that trickles bytes
// without a terminator cannot hold the coordinator longer.
constexpr int ORVIK_COMMAND_TIMEOUT_S = 3;
constexpr int ORVIK_EXCHANGE_READ_LIMIT_S = 2 * ORVIK_COMMAND_TIMEOUT_S;

// Results of one exchange (orvik_send_command).
constexpr int ORVIK_EXCHANGE_ACK = 0;           // "ack" received
constexpr int ORVIK_EXCHANGE_NACK = 1;          // "nack", nothing at all, or a refused connect
constexpr int ORVIK_EXCHANGE_UNTERMINATED = 2;  // data without "ack" or "nack"
constexpr int ORVIK_EXCHANGE_LOCAL_FAILURE = -1; // socket, option, address, connect or send

// Formats the request text into `command` (1024 bytes). 0, or -1 for a code
// above 11 (nothing written).
int orvik_make_command(char *command, int code, int argument, const char *ip, const char *mac);
// One exchange: one of ORVIK_EXCHANGE_*. Appends data text to `reply` (1024
// bytes, terminated).
int orvik_send_command(const char *command, char *reply, const char *destination);
// Builds and sends with the repeat policy: one of ORVIK_COMMAND_*
// (orvik_command_results.h). The node's budget for the pass
// (orvik_node_budget) decides how often an unanswered exchange is repeated;
// a node skipped for the pass is sent nothing (ORVIK_COMMAND_FAILED).
int orvik_make_and_send_command(char *command, int code, int argument, const char *ip, const char *mac,
                                char *reply, const char *destination);
