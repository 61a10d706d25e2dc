// Measurement traffic: bursts of UDP datagrams to a peer for five seconds.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr std::size_t ORVIK_IP_UDP_LEN = 46;
constexpr int32_t ORVIK_TRAFFIC_RUN_MS = 5000;
constexpr int ORVIK_TRAFFIC_BURST = 100;
constexpr int ORVIK_TRAFFIC_PAUSE_MS = 10;
constexpr int ORVIK_TRAFFIC_TOS = 0x20;
constexpr const char *ORVIK_TRAFFIC_PAYLOAD = "Hello from client!";

// Peer address text; written by the command server before a worker starts.
extern char ip_udp[ORVIK_IP_UDP_LEN];
// The generator's socket, -1 when none; guarded by sas->lock.
extern int sockfd;

// One run; thread body or direct call. Returns nullptr.
void *orvik_generate_frame(void *unused);
// false for a negative timeout; true when the clock went backwards or
// `timeout` ms have passed since `start`.
bool timeout_from_ts(int32_t now, int32_t start, int32_t timeout);

// Worker management for the command server. The handle lives as long as the
// process, so a reopened server can still stop a worker it started earlier.
bool orvik_traffic_worker_started();
// Joins any earlier worker, sets ip_udp and starts a new worker. 0 or -1.
int orvik_traffic_start(const char *ip);
// Stops and joins the worker (if one was started), closes its socket unless
// it did so itself, clears frame_generation_ongoing. Returns whether a worker
// had been started.
bool orvik_traffic_stop(const char *who);
bool orvik_traffic_running();
