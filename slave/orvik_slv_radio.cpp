#include "orvik_slv_radio.h"

#include <cstdio>
#include <cstring>
#include <sys/wait.h>
#include <unistd.h>

#include "orvik_slv_tools.h"
#include "orvik_slv_utils.h"
#include "orvik_text.h"
#include "orvik_utils.h"

// Waits for a started tool command to end. A tool that fails leaves the
// radio other than the coordinator believes, so the failure is logged with
// the command and its exit status; false then.
static bool tool_finished(FILE *pipe, const char *command)
{
    int status = pclose(pipe);
    if (status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return true;
    int exit_status = status == -1 ? -1 : WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    LOG_RECORD(LOG_SLV, LOG_ERROR, "Tool command failed with exit status %d: `%.*s`\n", exit_status,
               static_cast<int>(std::strcspn(command, "\n")), command);
    return false;
}

// Runs a tool command whose output nobody reads and waits for it to end.
// false only when the shell could not be started: the caller's own error
// line is for that case, a tool that ran and failed has been logged above.
static bool run_tool(const char *command)
{
    FILE *pipe = orvik_shell_open(command);
    if (pipe == nullptr)
        return false;
    (void)tool_finished(pipe, command);
    return true;
}

void orvik_set_rx_pattern(int32_t pattern)
{
    char command[ORVIK_TOOL_COMMAND_LEN];
    orvik_tool_radio_param(command, ORVIK_SA_RX_PATTERN, pattern);
    LOG_RECORD(LOG_SLV, LOG_INFO, "command set RX pattern: %s\n", command);
    if (!run_tool(command))
        LOG_RECORD(LOG_SLV, LOG_ERROR, "set set_pattern RX: command error\n");
}

void orvik_set_tx_default_pattern(int32_t pattern)
{
    char command[ORVIK_TOOL_COMMAND_LEN];
    orvik_tool_radio_param(command, ORVIK_SA_TX_DEFAULT_PATTERN, pattern);
    LOG_RECORD(LOG_SLV, LOG_INFO, "command set TX DEFAULT pattern: %s\n", command);
    if (!run_tool(command))
        LOG_RECORD(LOG_SLV, LOG_ERROR, "Set set_pattern TX DEFAULT: command error\n");
}

// Builds a station command with sub-code `code`; false for a malformed MAC,
// which would otherwise become part of a shell command.
static bool station_command(char *command, const char *mac, int code, int32_t value, const char *who)
{
    if (!orvik_is_mac_text(mac)) {
        LOG_RECORD(LOG_SLV, LOG_ERROR, "%s: refused malformed MAC address\n", who);
        return false;
    }
    orvik_tool_station_param(command, mac, code, value);
    return true;
}

void orvik_set_tx_pattern(const char *mac, int32_t pattern)
{
    char command[ORVIK_TOOL_COMMAND_LEN];
    if (!station_command(command, mac, ORVIK_SA_TX_PATTERN, pattern, "Set set_pattern TX"))
        return;
    LOG_RECORD(LOG_SLV, LOG_INFO, "command set TX pattern: %s\n", command);
    if (!run_tool(command))
        LOG_RECORD(LOG_SLV, LOG_ERROR, "Set set_pattern TX: command error\n");
}

void orvik_set_mesh(const char *mac, int32_t flag)
{
    char command[ORVIK_TOOL_COMMAND_LEN];
    if (!station_command(command, mac, ORVIK_SA_IS_MESH, flag, "Set is_mesh"))
        return;
    LOG_RECORD(LOG_SLV, LOG_INFO, "Command to set mesh: %s\n", command);
    if (!run_tool(command))
        LOG_RECORD(LOG_SLV, LOG_ERROR, "Set is_mesh: command error\n");
}

int orvik_set_parallel_mode()
{
    const char *command = ORVIK_TOOL_PARALLEL_MODE;
    LOG_RECORD(LOG_SLV, LOG_INFO, "Command for parallel mode: %s\n", command);
    FILE *pipe = orvik_shell_open(command);
    if (pipe == nullptr) {
        LOG_RECORD(LOG_SLV, LOG_ERROR, "Parallel mode: command error\n");
        return -1;
    }
    sleep(1);
    // Started is what the caller asks about; a failure is only logged.
    (void)tool_finished(pipe, command);
    return 0;
}

// One line of the channel query: its first 4 characters up to a line end,
// read as a decimal number (0 when there is none); the last line counts.
static void note_channel_line(const char *line, void *channel)
{
    char channel_str[5];
    orvik_copy_text(channel_str, sizeof channel_str, line);
    channel_str[strcspn(channel_str, "\r\n")] = '\0';
    int32_t number = 0;
    if (orvik_scan_int(channel_str, &number) != 1)
        number = 0;
    LOG_RECORD(LOG_CORE, LOG_INFO, "channel_str: `%s` - channel int %d\n", channel_str, number);
    *static_cast<int32_t *>(channel) = number;
}

// The channel query's filter, done here rather than by grep and awk in the
// shell: the watch runs before every command, and two processes fewer per
// command is most of its cost. A line of iw's output that mentions
// "channel" yields its second blank-separated field, as
// `grep channel | awk '{print $2}'` would print it.
constexpr std::size_t ORVIK_CHANNEL_FIELD_LEN = 128; // as much as one read of the query's output held

struct channel_filter {
    int32_t channel;
    bool line_start; // the piece read begins a line (long lines come in pieces)
};

static void filter_channel_line(const char *piece, void *context)
{
    auto *filter = static_cast<channel_filter *>(context);
    bool starts_line = filter->line_start;
    filter->line_start = std::strchr(piece, '\n') != nullptr;
    if (!starts_line || std::strstr(piece, "channel") == nullptr)
        return;
    char field[ORVIK_CHANNEL_FIELD_LEN] = {};
    const char *p = piece;
    for (int index = 0; index < 2; ++index) {
        p += std::strspn(p, " \t");
        std::size_t length = std::strcspn(p, " \t\r\n");
        if (index == 1)
            snprintf(field, sizeof field, "%.*s", static_cast<int>(length), p);
        p += length;
    }
    note_channel_line(field, &filter->channel);
}

void orvik_check_channel(int32_t *last_channel)
{
    channel_filter filter{0, true};
    orvik_shell_lines(ORVIK_TOOL_CHANNEL_QUERY, filter_channel_line, &filter);
    int32_t channel = filter.channel;
    if (channel == 0) {
        LOG_RECORD(LOG_CORE, LOG_ERROR, "Error reading channel\n");
        return;
    }
    if (*last_channel == -1) {
        *last_channel = channel;
        LOG_RECORD(LOG_CORE, LOG_INFO, "Initial channel: %d\n", channel);
    }
    if (*last_channel != channel) {
        LOG_RECORD(LOG_CORE, LOG_INFO, "Channel changed from %d to %d\n", *last_channel, channel);
        *last_channel = channel;
        orvik_set_parallel_mode();
    }
}
