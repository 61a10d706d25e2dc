// The fallback text of a pattern command (the request's third field, at most
// 45 characters) through its reader and the delay check.
#include "fuzz_support.h"
#include "orvik_slv_fallback.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    char text[sizeof(orvik_request::ip)];
    fuzz::to_text(data, size, text, sizeof text);
    orvik_fallback_text fallback {};
    int fields = orvik_parse_fallback_text(text, &fallback);
    if (fields < 0 || fields > 4)
        abort();
    if (fields == 4 && orvik_fallback_delay_valid(fallback.seconds, fallback.microseconds) &&
        (fallback.seconds < 1 || fallback.seconds > ORVIK_FALLBACK_DELAY_MAX_S))
        abort();
    return 0;
}
