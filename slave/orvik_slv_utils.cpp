/*
 * Reads and writes the module's text files and runs shell commands for the slave. The three
 * readers and the writer open their file through one helper, which yields null on failure, and
 * each closes it again within the same call. Shell output goes to the caller piece by piece
 * through a callback. The client list is copied out under the lock in `sas`, and the pattern is
 * loaded from the state passed in.
 */
#include "orvik_slv_utils.h"

#include <cerrno>
#include <cstring>
#include <ctime>

#include "orvik_paths.h"
#include "orvik_text.h"
#include "orvik_utils.h"

FILE *orvik_shell_open(const char *command)
{
    // "e": the pipe is close-on-exec, so later children do not inherit it.
    return popen(command, "re");
}

bool orvik_shell_lines(const char *command, orvik_line_action each, void *context)
{
    FILE *pipe = orvik_shell_open(command);
    if (pipe == nullptr)
        return false;
    char line[128];
    while (fgets(line, sizeof line, pipe) != nullptr)
        each(line, context);
    pclose(pipe);
    return true;
}

// Opens the module file `name` with `mode`; its full path goes to `path`.
static FILE *open_module_file(char (&path)[ORVIK_PATH_LEN], const char *name, const char *mode)
{
    // A path that cannot be built counts as a file that cannot be opened, so callers test only for
    // null.
    return orvik_proc_file(path, name) == 0 ? fopen(path, mode) : nullptr;
}

void orvik_sleep_ms(int ms)
{
    // 1500 ms becomes 1 s and 500000000 ns; nanosleep refuses a nanosecond part of a full second
    // or more.
    struct timespec rest {ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
    // After a signal `rest` holds the time not yet slept, so the next round sleeps only the
    // remainder.
    while (nanosleep(&rest, &rest) != 0 && errno == EINTR) {
    }
}

int orvik_get_mesh_node(char *buffer)
{
    char path[ORVIK_PATH_LEN];
    FILE *file = open_module_file(path, "mesh_list", "re");
    if (file == nullptr) {
        LOG_RECORD(LOG_UTL, LOG_ERROR, "Error opening file\n");
        return -1;
    }
    // The buffer must hold ORVIK_SLAVE_TEXT_LEN bytes; a longer file is cut, leaving one byte for
    // the terminator.
    size_t length = fread(buffer, 1, ORVIK_SLAVE_TEXT_LEN - 1, file);
    buffer[length] = '\0';
    fclose(file);
    LOG_RECORD(LOG_UTL, LOG_DEBUG, "list: %s\n", buffer);
    return 0;
}

int orvik_get_clients(char *buffer)
{
    char path[ORVIK_PATH_LEN];
    FILE *file = open_module_file(path, "clients", "re");
    if (file == nullptr) {
        LOG_RECORD(LOG_UTL, LOG_ERROR, "Error opening /proc/orvik/clients\n");
        return -1;
    }
    // Filled locally so that the lock is not held while the file is read; the zero fill also
    // terminates the text.
    char list[ORVIK_SLAVE_TEXT_LEN] = {};
    size_t used = 0;
    char piece[128];
    while (fgets(piece, sizeof piece, file) != nullptr) {
        // "node %17s": the first blank-free word after "node " (up to 17 characters).
        if (strncmp(piece, "node ", 5) != 0)
            continue;
        const char *cursor = piece + 5;
        char mac[ORVIK_MAC_LEN];
        if (!orvik_scan_word(&cursor, mac, ORVIK_MAC_LEN - 1))
            continue;
        size_t length = strlen(mac);
        if (used + length + 1 > sizeof list - 1)
            break; // the list is full: later clients are dropped
        memcpy(list + used, mac, length);
        used += length;
        list[used++] = '\n';
    }
    fclose(file);
    pthread_mutex_lock(&sas->lock);
    // Copies the whole array, not just the text, so the buffer must have room for
    // ORVIK_SLAVE_TEXT_LEN bytes.
    memcpy(buffer, list, sizeof list);
    pthread_mutex_unlock(&sas->lock);
    LOG_RECORD(LOG_UTL, LOG_INFO, "mac address from /proc/orvik/client: `%s`\n", list);
    return 0;
}

int orvik_get_dump(char *buffer)
{
    char path[ORVIK_PATH_LEN];
    FILE *file = open_module_file(path, "mesh_stats", "re");
    if (file == nullptr)
        return -1;
    // The dump is appended to the text already in the buffer, which must therefore be initialised
    // before the call.
    size_t used = strnlen(buffer, ORVIK_REPLY_BUFFER_LEN - 1);
    char piece[256];
    while (fgets(piece, sizeof piece, file) != nullptr) {
        size_t length = strlen(piece);
        size_t room = ORVIK_REPLY_BUFFER_LEN - 1 - used;
        if (length > room)
            length = room; // cut at the buffer's end
        memcpy(buffer + used, piece, length);
        used += length;
        buffer[used] = '\0';
    }
    fclose(file);
    return 0;
}

void orvik_write_to_module(slave_state *state, int action, const char *mac)
{
    LOG_RECORD(LOG_UTL, LOG_INFO, " write to kernel\n");
    char path[ORVIK_PATH_LEN];
    FILE *file = open_module_file(path, "mesh_list", "we");
    if (file == nullptr) {
        LOG_RECORD(LOG_UTL, LOG_ERROR, "ERROR opening file!\n");
        return;
    }
    // Loaded once, so the log line shows the same pattern that was written.
    int32_t pattern = state->pattern.load();
    fprintf(file, "%d,%d,%s", action, pattern, mac);
    LOG_RECORD(LOG_UTL, LOG_INFO, "write to kernel %s: `%d,%d,%s`\n", path, action, pattern,
               orvik_escaped<ORVIK_MAC_LEN>(mac).text);
    fflush(file);
    fclose(file);
}
