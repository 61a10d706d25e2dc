// What one command to a node came to, with its repeats: the transport
// returns these, the observations record them. Kept apart from the
// transport so that the observations, which the transport reports to, need
// nothing above them.
#pragma once

// A silent, refused or unacknowledged exchange is repeated up to this many
// times, a second apart, for a node that answers (orvik_node_budget).
constexpr int ORVIK_COMMAND_REPEATS = 20;

// Results of a command with its repeats (orvik_make_and_send_command).
constexpr int ORVIK_COMMAND_DONE = 0;
constexpr int ORVIK_COMMAND_NOT_ACKED = 1; // no "ack" after all repeats
constexpr int ORVIK_COMMAND_FAILED = -1;   // no connection, a local failure, or the node skipped
