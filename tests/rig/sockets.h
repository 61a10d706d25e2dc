// Socket set-up shared by the test programs: addresses, client and server
// sockets on loopback or a test namespace's own hosts.
#pragma once

#include <cstdint>
#include <netinet/in.h>

namespace rig {

// IPv4 socket address of dotted text `ip` (nullptr: any address) and `port`.
sockaddr_in ipv4_address(const char *ip, uint16_t port);

// A UDP socket with a receive timeout (0: none), bound to `ip`:`port` when
// `ip` is given (nullptr: not bound; "0.0.0.0": all addresses). -1 when it
// cannot be opened or bound.
int udp_socket(const char *ip, uint16_t port, int receive_timeout_ms);

// A TCP connection to the slave's command port at `ip`, with receive and send
// (and so connect) timeouts of `timeout_seconds`; -1 when it fails.
int connect_command_port(const char *ip = "127.0.0.1", int timeout_seconds = 10);

} // namespace rig
