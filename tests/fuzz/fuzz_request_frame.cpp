// The slave's command request: the text of one received frame (at most
// 1023 bytes, terminated) through the request parser.
#include "fuzz_support.h"
#include "orvik_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    char text[ORVIK_COMMAND_FRAME_LEN];
    fuzz::to_text(data, size, text, sizeof text);
    orvik_request request;
    int fields = orvik_parse_request(text, &request);
    if (fields < 0 || fields > 4)
        abort();
    if (fields == 4 && (strnlen(request.ip, sizeof request.ip) == sizeof request.ip ||
                        strnlen(request.mac, sizeof request.mac) == sizeof request.mac))
        abort(); // fields must stay terminated within their records
    return 0;
}
