// Code 5's reply text (at most 1023 characters): the statistics line of the
// peer is looked for. The input's first 17 bytes name the peer.
#include "fuzz_support.h"
#include "orvik_commander.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::quiet_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    char peer[ORVIK_MAC_LEN] = "aa:bb:cc:00:11:22";
    if (size >= ORVIK_MAC_LEN - 1) {
        fuzz::to_text(data, ORVIK_MAC_LEN - 1, peer, sizeof peer);
        data += ORVIK_MAC_LEN - 1;
        size -= ORVIK_MAC_LEN - 1;
    }
    char reply[ORVIK_REPLY_BUFFER_LEN];
    fuzz::to_text(data, size, reply, sizeof reply);
    node_statistics stats {};
    if (orvik_find_peer_statistics(reply, peer, &stats) && strncmp(stats.mac, peer, ORVIK_MAC_LEN) != 0)
        abort();
    return 0;
}
