// Small socket helpers shared by both daemons.
#pragma once

// Sets the receive (SO_RCVTIMEO) or send (SO_SNDTIMEO) timeout of `fd` to
// whole `seconds`. true when the option was set.
bool orvik_set_socket_timeout(int fd, int option, long seconds);
