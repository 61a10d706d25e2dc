#include "orvik_paths.h"

#include <cstdio>
#include <cstdlib>

namespace {

struct platform_paths {
    char conf[ORVIK_PATH_LEN] = "/etc/orvik.conf";
    char proc_dir[ORVIK_PATH_LEN] = "/proc/orvik";
    char lan_conf[ORVIK_PATH_LEN] = "/tmp/wsplcd-lan.conf";
    char status_file[ORVIK_PATH_LEN] = "/tmp/orvik-sa.log";
    char state_file[ORVIK_PATH_LEN] = "/tmp/orvik-state.json";
};

platform_paths paths;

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
    return paths.conf;
}

const char *orvik_proc_dir()
{
    return paths.proc_dir;
}

const char *orvik_lan_conf_path()
{
    return paths.lan_conf;
}

const char *orvik_status_file_path()
{
    return paths.status_file;
}

const char *orvik_state_file_path()
{
    return paths.state_file;
}

int orvik_proc_file(char *out, const char *name)
{
    int written = snprintf(out, ORVIK_PATH_LEN, "%s/%s", paths.proc_dir, name);
    return (written < 0 || written >= ORVIK_PATH_LEN) ? -1 : 0;
}
