/*
 * Sets a socket timeout in whole seconds through setsockopt; zero seconds means no timeout.
 */
#include "orvik_socket.h"

#include <sys/socket.h>
#include <sys/time.h>

bool orvik_set_socket_timeout(int fd, int option, long seconds)
{
    struct timeval timeout {};
    timeout.tv_sec = seconds;
    timeout.tv_usec = 0;
    return setsockopt(fd, SOL_SOCKET, option, &timeout, sizeof timeout) == 0;
}
