// Discovery answers (UDP 12101) and the LAN address monitor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <netinet/in.h>

// Thread body: opens the discovery socket and answers queries for as long as
// the process lives (it returns only when the socket cannot be set up).
void *orvik_answer_discovery_forever(void *unused);
// Answers an "ALIVE" query; 0, or -1 when a reply could not be sent.
int orvik_alive_message_handler(int socket_fd, const struct sockaddr_in *querier);
// Looks up the MAC of the backhaul interface with `index` (0 or 1) for the
// given role into `mac` (18 bytes); keeps the previous text when the lookup
// prints nothing.
void get_own_mac_ath(char *mac, int index, int32_t role);
void *orvik_monitor_ip(void *unused);
// Stores a LAN address the monitor found (16 bytes, zero-filled after the
// text) in the state; true when it differs from the one held.
bool orvik_update_ip(const char found[16]);
// Starts the address monitor thread once per process.
void orvik_monitor_ip_start();
// 0 found; -1 no buffer; -2 no interface list; -3 no IPv4 address on `name`.
int orvik_get_brlan_ip(char *out, std::size_t size, const char *name);
