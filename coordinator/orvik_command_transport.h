// The coordinator's end of one command exchange: one TCP connection per
// command, a 1024-byte request frame, optional data, then "ack" or "nack";
// and the repeat policy around it.
#pragma once

#include "orvik_records.h"

constexpr int ORVIK_COMMAND_REPEATS = 20;
constexpr int ORVIK_COMMAND_TIMEOUT_S = 3;

// Results of one exchange (orvik_send_command).
constexpr int ORVIK_EXCHANGE_ACK = 0;           // "ack" received
constexpr int ORVIK_EXCHANGE_NACK = 1;          // "nack", or nothing at all
constexpr int ORVIK_EXCHANGE_UNTERMINATED = 2;  // data without "ack" or "nack"
constexpr int ORVIK_EXCHANGE_LOCAL_FAILURE = -1; // socket, option, address, connect or send
// Results of a command with its repeats (orvik_make_and_send_command).
constexpr int ORVIK_COMMAND_DONE = 0;
constexpr int ORVIK_COMMAND_NOT_ACKED = 1; // no "ack" after all repeats
constexpr int ORVIK_COMMAND_FAILED = -1;

// Formats the request text into `command` (1024 bytes). 0, or -1 for a code
// above 11 (nothing written).
int orvik_make_command(char *command, int code, int argument, const char *ip, const char *mac);
// One exchange: one of ORVIK_EXCHANGE_*. Appends data text to `reply` (1024
// bytes, terminated).
int orvik_send_command(const char *command, char *reply, const char *destination);
// Builds and sends with the repeat policy: one of ORVIK_COMMAND_*.
int orvik_make_and_send_command(char *command, int code, int argument, const char *ip, const char *mac,
                                char *reply, const char *destination);
