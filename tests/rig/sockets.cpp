/*
 * Builds IPv4 addresses and opens the UDP and command-port TCP sockets of the tests. Both openers
 * take their address from ipv4_address and return a descriptor the caller must close; on failure
 * they close what they opened and return -1.
 */
#include "sockets.h"

#include "orvik_protocol.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace rig {

sockaddr_in ipv4_address(const char *ip, uint16_t port)
{
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    if (ip != nullptr)
        inet_pton(AF_INET, ip, &address.sin_addr);
    return address;
}

static void set_timeout(int fd, int option, int milliseconds)
{
    // tv_usec must stay below one million, so 1500 ms is split into 1 s and 500000 us.
    struct timeval timeout {milliseconds / 1000, (milliseconds % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, option, &timeout, sizeof timeout);
}

int udp_socket(const char *ip, uint16_t port, int receive_timeout_ms)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (receive_timeout_ms > 0)
        set_timeout(fd, SO_RCVTIMEO, receive_timeout_ms);
    // Port 0 lets the kernel pick a free port; without `ip` the port is ignored.
    if (ip != nullptr) {
        sockaddr_in address = ipv4_address(ip, port);
        if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
            close(fd);
            return -1;
        }
    }
    return fd;
}

int connect_command_port(const char *ip, int timeout_seconds)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    set_timeout(fd, SO_RCVTIMEO, timeout_seconds * 1000);
    // Set before connect, because Linux limits a blocking connect by the send timeout.
    set_timeout(fd, SO_SNDTIMEO, timeout_seconds * 1000);
    sockaddr_in address = ipv4_address(ip, ORVIK_COMMAND_PORT);
    if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

} // namespace rig
