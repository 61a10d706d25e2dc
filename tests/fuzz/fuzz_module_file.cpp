// One kernel-module file the slave reads (ORVIK_MODULE_FILE: mesh_list,
// clients or mesh_stats), read by its reader from the module directory.
#include "fuzz_support.h"
#include "orvik_paths.h"
#include "orvik_slv_state.h"
#include "orvik_slv_utils.h"

// Writes each input to the module file chosen at build time and has the matching reader load it
// into a text buffer. A run aborts if the reader reports failure or leaves the buffer
// unterminated.
static std::string path;

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::quiet_log();
    fuzz::remove_scratch_at_exit();
    // The directory has to be in the environment before the paths are initialised, or the reader
    // would not look in the scratch directory.
    setenv("ORVIK_PROC_DIR", fuzz::scratch_dir().c_str(), 1);
    orvik_paths_init();
    path = fuzz::scratch_dir() + "/" ORVIK_MODULE_FILE;
    return orvik_sas_init();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::write_file(path, data, size);
    static char buffer[ORVIK_SLAVE_TEXT_LEN > ORVIK_REPLY_BUFFER_LEN ? ORVIK_SLAVE_TEXT_LEN : ORVIK_REPLY_BUFFER_LEN];
    // The buffer is static and keeps the previous run's text, which could hide or fake a
    // terminator.
    memset(buffer, 0, sizeof buffer);
    constexpr const char *name = ORVIK_MODULE_FILE;
    int result = strcmp(name, "mesh_list") == 0 ? orvik_get_mesh_node(buffer)
                 : strcmp(name, "clients") == 0 ? orvik_get_clients(buffer)
                                                : orvik_get_dump(buffer);
    if (result != 0 || strnlen(buffer, sizeof buffer) >= sizeof buffer)
        abort();
    return 0;
}
