// What one node may cost a pass of the main loop. The coordinator is one
// thread: a node that accepts connections and never answers would otherwise
// hold every pass for 21 exchanges per command. Per pass, a node is
//   unheard   until it sends a terminator ("ack" or "nack") in this pass: an
//             unanswered exchange is repeated as usual, but no repeat starts
//             once ORVIK_UNHEARD_BUDGET_MS have passed since the command's
//             first exchange (a node busy for a few seconds still answers;
//             one that accepts and never answers costs about 11 s);
//   answering once it has: the full repeats (ORVIK_COMMAND_REPEATS, a second
//             apart), as for any node that answers;
//   skipped   once a command to it ended without "ack": nothing more is sent
//             to it until the next pass.
// The main loop starts each pass with orvik_node_budget_new_pass.
#pragma once

#include <cstdint>

#include "orvik_protocol.h"

enum orvik_node_standing : int {
    ORVIK_NODE_UNHEARD = 0,
    ORVIK_NODE_ANSWERING = 1,
    ORVIK_NODE_SKIPPED = 2,
};

// Time after which a command to an unheard node is not repeated any more.
constexpr int64_t ORVIK_UNHEARD_BUDGET_MS = 10000;
// Nodes tracked per pass; a node beyond them stays unheard (every command
// to it is bounded by ORVIK_UNHEARD_BUDGET_MS).
constexpr int ORVIK_BUDGET_NODES = 128;

void orvik_node_budget_new_pass();
orvik_node_standing orvik_node_standing_of(const char *ip);
// The node sent a terminator in this pass (a skipped node stays skipped).
void orvik_node_answered(const char *ip);
// A command to the node ended without "ack": it is sent nothing more this pass.
void orvik_node_skip(const char *ip);

// Called while the coordinator waits on a node (after an exchange that
// brought no answer and in each pause between repeats), so that whoever
// shows the coordinator's state keeps it current during a long pass. The
// main loop points it at the state file's writer; nothing by default.
extern void (*orvik_node_wait_hook)();
