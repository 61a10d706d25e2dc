// The coordinator's settings file, read from a file by its loader.
#include "fuzz_support.h"
#include "orvik_coordinator_config.h"
#include "orvik_discovery.h"

// Writes each input to one scratch file, loads it over initialised options and aborts on a nonzero
// status or a value out of range, such as port 0 or hour 24. Malformed text must therefore still
// load with status 0. The path is set once at start and reused by later runs.
static std::string path;

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::quiet_log();
    fuzz::remove_scratch_at_exit();
    path = fuzz::scratch_dir() + "/orvik.conf";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::write_file(path, data, size);
    coordinator_options options {};
    orvik_init_config_options(&options);
    if (orvik_config_load_options(path.c_str(), &options) != 0)
        abort();
    if (strnlen(options.broadcast_address, sizeof options.broadcast_address) == sizeof options.broadcast_address ||
        options.broadcast_port == 0 || options.training_start_hour < 0 || options.training_start_hour > 23 ||
        options.training_frequency_minutes < 0 || options.training_frequency_minutes > ORVIK_TRAINING_FREQUENCY_MAX)
        abort();
    // Reached only with a terminated address, so it can be read as a C string.
    orvik_broadcast_address_value(options.broadcast_address);
    return 0;
}
