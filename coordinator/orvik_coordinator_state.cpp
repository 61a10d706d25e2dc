#include "orvik_coordinator_state.h"

#include <cstring>

// Zero-filled at start, so `sock` reads 0 until the main loop marks it -1
// ("no socket") before anything can fail: descriptor 0 is not ours to close.
struct coordinator coordinator_obj;
struct coordinator *coordinator = &coordinator_obj;

char command[ORVIK_COMMAND_LEN];

int orvik_ath_ip_interfaces(const struct coordinator *c, const char *ip)
{
    if (c == nullptr || ip == nullptr || c->ath_list.next == nullptr)
        return 0;
    int count = 0;
    SA_LIST_FOR_EACH(a, &c->ath_list, struct ath, list)
    {
        if (std::strncmp(a->ip, ip, ORVIK_IP_LEN) == 0)
            ++count;
    }
    return count;
}

bool orvik_ath_ip_registered(const struct coordinator *c, const char *ip)
{
    return orvik_ath_ip_interfaces(c, ip) > 0;
}
