/*
 * Defines the one state record and the settings that the slave's threads share, and turns a
 * key=value configuration file into those settings. The loader passes the file line by line to
 * apply_setting, which takes the common lock per line, so no file read happens while it is held.
 * The getters hand out copies made under the same lock. orvik_sas_init must succeed before
 * mesh_list or clients is used, as both are null until then; it leaves the settings alone.
 */
#include "orvik_slv_state.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "orvik_line_reader.h"
#include "orvik_regular_file.h"
#include "orvik_text.h"
#include "orvik_utils.h"

slave_state gsas;
slave_state *const sas = &gsas;

slave_options options[ORVIK_SLAVE_OPTION_COUNT] = {{"role", 0}};
char lan_ifname[ORVIK_LAN_IFNAME_LEN] = "br-lan";

int orvik_sas_init()
{
    pthread_mutex_lock(&sas->lock);
    // Buffers from an earlier call are kept and only cleared below, so pointers to them stay valid
    // and a retry allocates just what is missing.
    if (sas->mesh_list == nullptr)
        sas->mesh_list = static_cast<char *>(calloc(1, ORVIK_SLAVE_TEXT_LEN));
    if (sas->clients == nullptr)
        sas->clients = static_cast<char *>(calloc(1, ORVIK_SLAVE_TEXT_LEN));
    int result = (sas->mesh_list != nullptr && sas->clients != nullptr) ? 0 : -1;
    if (result == 0) {
        memset(sas->mesh_list, 0, ORVIK_SLAVE_TEXT_LEN);
        memset(sas->clients, 0, ORVIK_SLAVE_TEXT_LEN);
    }
    memset(sas->ip, 0, sizeof sas->ip);
    memset(sas->slave_macs, 0, sizeof sas->slave_macs);
    sas->slave_mac_count = 0;
    sas->pattern.store(-1);
    sas->frame_generation_ongoing = false;
    pthread_mutex_unlock(&sas->lock);
    return result;
}

int32_t orvik_role()
{
    // Index 0 is the "role" entry of the table above, so that entry has to stay first.
    pthread_mutex_lock(&sas->lock);
    int32_t role = options[0].value;
    pthread_mutex_unlock(&sas->lock);
    return role;
}

void orvik_lan_ifname_copy(char out[ORVIK_LAN_IFNAME_LEN])
{
    pthread_mutex_lock(&sas->lock);
    orvik_copy_text(out, ORVIK_LAN_IFNAME_LEN, lan_ifname);
    pthread_mutex_unlock(&sas->lock);
}

// Applies one "key=value" line of a configuration file (its first 127
// characters).
static void apply_setting(char *piece, int line_number)
{
    if (piece[0] == '#' || piece[0] == '\0')
        return;
    // The first '=' splits the line and the key is compared with its blanks: "role =1" gives the
    // key "role ", which matches no setting.
    char *equals = strchr(piece, '=');
    if (equals == nullptr)
        return;
    *equals = '\0';
    const char *key = piece;
    char *value = equals + 1;
    value[strcspn(value, "\r\n")] = '\0';

    pthread_mutex_lock(&sas->lock);
    bool examined_rest = true;
    for (auto &option : options) {
        if (strcmp(key, option.name) != 0)
            continue;
        int32_t number = 0;
        if (orvik_scan_int(value, &number) == 1) {
            option.value = number;
        } else {
            // Not a number (or out of range): keep the value, look no further.
            examined_rest = false;
            break;
        }
    }
    // Carries the finding past the unlock, so the warning is logged without holding the lock.
    bool name_too_long = false;
    if (examined_rest && strcmp(key, "orvik_lan_ifname") == 0) {
        // First word of the value; an empty value leaves the name as it was,
        // and so does one longer than Linux allows: a cut name would be
        // another interface's.
        const char *cursor = value;
        char word[ORVIK_LAN_IFNAME_LEN];
        if (orvik_scan_word(&cursor, word, sizeof word - 1)) {
            // The scan takes at most 15 characters, so a non-blank one at the cursor means the
            // word goes on: a 16-letter name leaves its last letter here.
            if (*cursor != '\0' && isspace(static_cast<unsigned char>(*cursor)) == 0)
                name_too_long = true;
            else
                orvik_copy_text(lan_ifname, ORVIK_LAN_IFNAME_LEN, word);
        }
    }
    pthread_mutex_unlock(&sas->lock);
    if (name_too_long)
        LOG_RECORD(LOG_SLV, LOG_WARNING, "orvik_lan_ifname at line %d is longer than %d characters, not used\n",
                   line_number, static_cast<int>(ORVIK_LAN_IFNAME_LEN - 1));
}

int orvik_config_load_options(const char *path)
{
    FILE *file = orvik_open_regular_file(path);
    if (file == nullptr) {
        LOG_RECORD(LOG_SLV, LOG_INFO, "Failed to open configuration file.\n");
        return -1;
    }
    LOG_RECORD(LOG_SLV, LOG_INFO, "Loading configuration file.\n");
    char piece[ORVIK_CONF_LINE_LEN];
    int line_number = 0;
    bool cut = false;
    // Each line overwrites what earlier ones set, so a repeated key ends up with its last usable
    // value.
    while (orvik_read_line(file, piece, sizeof piece, &cut)) {
        ++line_number;
        // A line that goes on past the buffer: what the buffer holds is read.
        if (cut)
            LOG_RECORD(LOG_SLV, LOG_WARNING, "Line %d longer than %d characters, rest of it ignored\n",
                       line_number, static_cast<int>(sizeof piece - 1));
        apply_setting(piece, line_number);
    }
    fclose(file);
    return 0;
}
