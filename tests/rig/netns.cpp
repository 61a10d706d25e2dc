/*
 * Moves the caller into a new network namespace and brings up its loopback interface, which starts
 * out down there. Both functions return 0 on success and -1 on failure.
 */
#include "netns.h"

#include <cstdio>
#include <cstring>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

int orvik_test_link_up(const char *name)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    struct ifreq request {};
    snprintf(request.ifr_name, sizeof request.ifr_name, "%s", name);
    int result = -1;
    // The current flags are read first so that setting the two new ones keeps the rest.
    if (ioctl(fd, SIOCGIFFLAGS, &request) == 0) {
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
        result = ioctl(fd, SIOCSIFFLAGS, &request) == 0 ? 0 : -1;
    }
    close(fd);
    return result;
}

int orvik_test_enter_private_netns()
{
    // Affects only the calling thread and threads it starts later, so it has to run before any
    // thread that needs the namespace.
    if (unshare(CLONE_NEWNET) != 0)
        return -1;
    return orvik_test_link_up("lo");
}
