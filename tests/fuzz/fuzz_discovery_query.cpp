// The slave's discovery port: any datagram (the responder receives at most
// 1023 bytes) through the query classifier, then the replies it would build.
#include "fuzz_support.h"
#include "orvik_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    char datagram[1024];
    size_t length = size < sizeof datagram - 1 ? size : sizeof datagram - 1;
    memcpy(datagram, data, length);
    datagram[length] = '\0';
    orvik_query_kind kind = orvik_classify_query(datagram, length);
    if (kind != ORVIK_QUERY_NONE && kind != ORVIK_QUERY_DISCOVERY && kind != ORVIK_QUERY_ALIVE)
        abort();
    return 0;
}
