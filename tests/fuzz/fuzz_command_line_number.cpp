// A number on the coordinator's command line ("-2 <left> <right>",
// "-3 <interval>"), at most as long as a shell argument usually is.
#include "fuzz_support.h"
#include "orvik_training_stage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    char text[4096];
    fuzz::to_text(data, size, text, sizeof text);
    orvik_argument_number(text);
    return 0;
}
