// The coordinator's discovery port: a reply datagram as collected (at most
// 64 bytes, up to its first zero byte, one line per datagram, lines cut at
// line feeds) through the reply-line reader the registry uses.
#include "fuzz_support.h"
#include "orvik_ath.h"
#include "orvik_text.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::quiet_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    char received[ORVIK_DISCOVERY_RECEIVE_LEN + 1];
    fuzz::to_text(data, size, received, sizeof received);
    char *cursor = received;
    for (char *line = orvik_cut_line(&cursor); line != nullptr; line = orvik_cut_line(&cursor)) {
        char ip[ORVIK_IP_LEN] = {};
        char mac[ORVIK_MAC_LEN] = {};
        int radioidx = 0;
        int eth_index = 0;
        if (orvik_accept_discovery_line(line, ip, mac, &radioidx, &eth_index) && !orvik_is_mac_text(mac))
            abort();
    }
    return 0;
}
