// A file the slave's settings loader reads: its own settings file, and the
// platform's LAN file, which goes through the same loader (two targets with
// their own corpora).
#include "fuzz_support.h"
#include "orvik_slv_state.h"

static std::string path;

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::quiet_log();
    fuzz::remove_scratch_at_exit();
    path = fuzz::scratch_dir() + "/settings";
    return orvik_sas_init();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::write_file(path, data, size);
    if (orvik_config_load_options(path.c_str()) != 0)
        abort();
    char ifname[ORVIK_LAN_IFNAME_LEN];
    orvik_lan_ifname_copy(ifname);
    if (strnlen(ifname, sizeof ifname) == sizeof ifname)
        abort();
    return 0;
}
