// The waits of a training: the 6 s measurement window and, after a sweep,
// the wait for the nodes' fallbacks. Both go through one hook.
//
// Every test pattern of a training sweep arms an 8 s fallback on the node,
// and only a later ORVIK_SET_PATTERN cancels it: the final pushes (codes 10
// and 11) do not. Whoever pushes the chosen patterns after a training first
// waits until every fallback the sweep armed has fired, so that the nodes
// end up holding what the coordinator chose.
#pragma once

#include <cstdint>

// The wait between starting and stopping one measurement (6 s). Tests and
// the simulated-time evaluator may point it elsewhere.
constexpr uint32_t ORVIK_MEASUREMENT_WAIT_US = 6000000;
extern void (*orvik_measurement_wait)(uint32_t microseconds);

// Slack beyond the fallback delay: the node's one-second timer and the
// time its expiry action needs to take the pattern lock.
constexpr int32_t ORVIK_FALLBACK_MARGIN_MS = 2000;

// Notes that a node may have armed a fallback of `delay_s` seconds by now.
void orvik_note_fallback_armed(int delay_s);
// Waits (through orvik_measurement_wait) until every fallback noted so far
// has expired; returns at once when none is pending.
void orvik_wait_for_training_fallbacks();
