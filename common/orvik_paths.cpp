#include "orvik_paths.h"

#include <cstdio>
#include <cstdlib>

namespace {

// Only the overrides are kept; an empty field means the platform default.
// Zero-initialised, so the buffers cost no bytes in the program file.
struct platform_paths {
    char conf[ORVIK_PATH_LEN];
    char proc_dir[ORVIK_PATH_LEN];
    char lan_conf[ORVIK_PATH_LEN];
    char status_file[ORVIK_PATH_LEN];
    char state_file[ORVIK_PATH_LEN];
};

platform_paths paths;

const char *override_or(const char *field, const char *platform_default)
{
    return field[0] != '\0' ? field : platform_default;
}

void take_override(char *field, const char *variable)
{
    const char *value = getenv(variable);
    if (value == nullptr || value[0] == '\0')
        return;
    // A path that does not fit is not truncated into some other path.
    int needed = snprintf(nullptr, 0, "%s", value);
    if (needed < 0 || needed >= ORVIK_PATH_LEN)
        return;
    snprintf(field, ORVIK_PATH_LEN, "%s", value);
}

} // namespace

void orvik_paths_init()
{
    paths = platform_paths{};
    take_override(paths.conf, "ORVIK_CONF");
    take_override(paths.proc_dir, "ORVIK_PROC_DIR");
    take_override(paths.lan_conf, "ORVIK_LAN_CONF");
    take_override(paths.status_file, "ORVIK_STATUS_FILE");
    take_override(paths.state_file, "ORVIK_STATE_FILE");
}

const char *orvik_conf_path()
{
    return override_or(paths.conf, "/etc/orvik.conf");
}

const char *orvik_proc_dir()
{
    return override_or(paths.proc_dir, "/proc/orvik");
}

const char *orvik_lan_conf_path()
{
    return override_or(paths.lan_conf, "/tmp/wsplcd-lan.conf");
}

const char *orvik_status_file_path()
{
    return override_or(paths.status_file, "/tmp/orvik-sa.log");
}

const char *orvik_state_file_path()
{
    return override_or(paths.state_file, "/tmp/orvik-state.json");
}

int orvik_proc_file(char *out, const char *name)
{
    int written = snprintf(out, ORVIK_PATH_LEN, "%s/%s", orvik_proc_dir(), name);
    return (written < 0 || written >= ORVIK_PATH_LEN) ? -1 : 0;
}
