// The coordinator's settings: defaults and the key=value configuration file,
// reloaded on every pass of the main loop.
#include <arpa/inet.h>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/stat.h>

#include "orvik_coordinator_config.h"
#include "orvik_file_identity.h"
#include "orvik_text.h"
#include "orvik_line_reader.h"
#include "orvik_utils.h"

constexpr const char *ORVIK_DEFAULT_BROADCAST_ADDRESS = "192.168.1.255";
// A line is read up to 127 characters; the rest of a longer one is ignored
// with a complaint (read as a line of its own it could set any key).
constexpr int ORVIK_CONFIG_LINE_LEN = 128;
constexpr int ORVIK_HOURS_PER_DAY = 24;
constexpr int32_t ORVIK_PORT_MAX = 65535;

// Which file the settings were last read from, when that reading can stand
// for the next one: it was complete, nothing in it was complained about (a
// complaint is logged on every reading), and the file had settled.
static orvik_file_identity settled_config;
// The settings that reading gave; a record holding anything else is read into again.
static coordinator_options settled_options;
// Complaints logged while reading the file (warnings and values refused).
static int config_complaints = 0;

static bool same_options(const coordinator_options &a, const coordinator_options &b)
{
    return a.root == b.root &&
           std::strncmp(a.broadcast_address, b.broadcast_address, sizeof a.broadcast_address) == 0 &&
           a.broadcast_port == b.broadcast_port && a.training_start_hour == b.training_start_hour &&
           a.training_frequency_minutes == b.training_frequency_minutes &&
           a.training_confirm_windows == b.training_confirm_windows;
}

orvik_address_text orvik_broadcast_address_in_use(const char *text)
{
    struct in_addr address {};
    if (text == nullptr || inet_pton(AF_INET, text, &address) != 1)
        address.s_addr = htonl(INADDR_NONE);
    orvik_address_text in_use{};
    if (inet_ntop(AF_INET, &address, in_use.text, sizeof in_use.text) == nullptr)
        in_use.text[0] = '\0';
    return in_use;
}

void orvik_init_config_options(coordinator_options *options)
{
    if (options == nullptr) {
        LOG_RECORD(LOG_CORE, LOG_ERROR, "NULL pointer exception for options\n");
        return;
    }
    options->root = false;
    orvik_copy_text(options->broadcast_address, sizeof options->broadcast_address, ORVIK_DEFAULT_BROADCAST_ADDRESS);
    options->broadcast_address[sizeof options->broadcast_address - 1] = '\0';
    options->broadcast_port = ORVIK_DISCOVERY_PORT;
    options->training_start_hour = 0;
    options->training_frequency_minutes = 0;
    options->training_confirm_windows = 0;
    LOG_RECORD(LOG_CORE, LOG_INFO, "Init options DONE\n");
}

// `broadcast_address` takes the first word of the value. An empty value
// leaves the address as it was; so does a word too long for the field,
// since a cut address would be a different one.
static void apply_broadcast_address(coordinator_options *options, const char *value, int line_number)
{
    const char *word = value;
    while (*word != '\0' && std::isspace(static_cast<unsigned char>(*word)))
        ++word;
    std::size_t length = 0;
    while (word[length] != '\0' && !std::isspace(static_cast<unsigned char>(word[length])))
        ++length;
    if (length == 0)
        return;
    if (length >= sizeof options->broadcast_address) {
        ++config_complaints;
        LOG_RECORD(LOG_CORE, LOG_WARNING, "WARN: broadcast_address too long at line %d, keeping %s\n", line_number,
                   orvik_escaped<sizeof options->broadcast_address>(options->broadcast_address).text);
        return;
    }
    std::memcpy(options->broadcast_address, word, length);
    options->broadcast_address[length] = '\0';
}

// A port outside 1..65535, or no number, keeps the previous port: 0 or a
// truncated value would send the queries nowhere.
static void apply_broadcast_port(coordinator_options *options, const char *value)
{
    int32_t port = 0;
    int read = orvik_scan_int(value, &port);
    if (read == 0)
        return;
    if (read < 0 || port < 1 || port > ORVIK_PORT_MAX) {
        ++config_complaints;
        LOG_RECORD(LOG_CORE, LOG_INFO, "broadcast_port must be between 1 and %d. Keeping %d\n", ORVIK_PORT_MAX,
                   options->broadcast_port);
        return;
    }
    options->broadcast_port = static_cast<uint16_t>(port);
}

static void apply_training_start_hour(coordinator_options *options, const char *value)
{
    int32_t hour = 0;
    int read = orvik_scan_int(value, &hour);
    if (read == 0)
        return;
    if (read < 0 || hour < 0 || hour >= ORVIK_HOURS_PER_DAY) {
        ++config_complaints;
        LOG_RECORD(LOG_CORE, LOG_INFO, "training_start_hour must be between 0 and 23. Set to default (0)\n");
        hour = 0;
    }
    options->training_start_hour = hour;
}

static void apply_training_frequency(coordinator_options *options, const char *value)
{
    int32_t minutes = 0;
    int read = orvik_scan_int(value, &minutes);
    if (read == 0)
        return;
    bool accepted = read > 0 && (minutes == 0 || (minutes >= ORVIK_TRAINING_FREQUENCY_MIN &&
                                                  minutes <= ORVIK_TRAINING_FREQUENCY_MAX));
    if (!accepted) {
        ++config_complaints;
        LOG_RECORD(LOG_CORE, LOG_INFO,
                   "training_frequency_minutes must be 0 (disabled) or between %d and %d (23h). Set to default (0)\n",
                   ORVIK_TRAINING_FREQUENCY_MIN, ORVIK_TRAINING_FREQUENCY_MAX);
        minutes = 0;
    }
    options->training_frequency_minutes = minutes;
}

static void apply_training_confirm_windows(coordinator_options *options, const char *value)
{
    int32_t windows = 0;
    int read = orvik_scan_int(value, &windows);
    if (read == 0)
        return;
    if (read < 0 || windows < 0 || windows > ORVIK_CONFIRM_WINDOWS_MAX) {
        ++config_complaints;
        LOG_RECORD(LOG_CORE, LOG_INFO, "training_confirm_windows must be between 0 (off) and %d. Set to default (0)\n",
                   ORVIK_CONFIRM_WINDOWS_MAX);
        windows = 0;
    }
    options->training_confirm_windows = windows;
}

int orvik_config_load_options(const char *path, coordinator_options *options)
{
    if (options == nullptr) {
        LOG_RECORD(LOG_CORE, LOG_ERROR, "NULL pointer exception for options\n");
        return -1;
    }
    // A file that opens but cannot be read leaves the settings as they were.
    const coordinator_options previous = *options;
    // These fall back to 0 whenever the file does not set them.
    options->training_start_hour = 0;
    options->training_frequency_minutes = 0;
    options->training_confirm_windows = 0;

    settled_config.known = false;
    FILE *file = path != nullptr ? std::fopen(path, "r") : nullptr;
    if (file == nullptr) {
        LOG_RECORD(LOG_CORE, LOG_INFO, "Failed to open configuration file %s\n", path ? path : "(null)");
        return -1;
    }
    LOG_RECORD(LOG_CORE, LOG_INFO, "Loading configuration file %s.\n", path);
    struct stat info {};
    const bool identified = fstat(fileno(file), &info) == 0;
    const int64_t read_at = static_cast<int64_t>(time(nullptr));
    config_complaints = 0;

    char line[ORVIK_CONFIG_LINE_LEN];
    int line_number = 0;
    bool cut = false;
    while (orvik_read_line(file, line, sizeof line, &cut)) {
        ++line_number;
        if (cut) {
            ++config_complaints;
            LOG_RECORD(LOG_CORE, LOG_WARNING, "WARN: line %d longer than %d characters, rest of it ignored\n",
                       line_number, ORVIK_CONFIG_LINE_LEN - 1);
        }
        if (line[0] == '#' || line[0] == '\0')
            continue;
        char *equals = std::strchr(line, '=');
        if (equals == nullptr) {
            ++config_complaints;
            LOG_RECORD(LOG_CORE, LOG_WARNING, "WARN: no '=' found at line %d\n", line_number);
            continue;
        }
        *equals = '\0';
        const char *key = line;
        char *value = equals + 1;
        value[std::strcspn(value, "\r\n")] = '\0';
        LOG_RECORD(LOG_CORE, LOG_INFO, "%d>--%s--%s--\n", line_number, orvik_escaped<ORVIK_CONFIG_LINE_LEN>(key).text,
                   orvik_escaped<ORVIK_CONFIG_LINE_LEN>(value).text);

        if (std::strcmp(key, "root") == 0)
            options->root = std::strcmp(value, "true") == 0;
        else if (std::strcmp(key, "broadcast_address") == 0)
            apply_broadcast_address(options, value, line_number);
        else if (std::strcmp(key, "broadcast_port") == 0)
            apply_broadcast_port(options, value);
        else if (std::strcmp(key, "training_start_hour") == 0)
            apply_training_start_hour(options, value);
        else if (std::strcmp(key, "training_frequency_minutes") == 0)
            apply_training_frequency(options, value);
        else if (std::strcmp(key, "training_confirm_windows") == 0)
            apply_training_confirm_windows(options, value);
    }
    bool read_failed = std::ferror(file) != 0;
    std::fclose(file);
    if (read_failed) {
        *options = previous;
        LOG_RECORD(LOG_CORE, LOG_INFO, "Failed to read configuration file %s\n", path);
        return -1;
    }
    if (identified && config_complaints == 0) {
        const orvik_file_identity read = orvik_file_identity_of(info);
        if (read.changed_s <= read_at - ORVIK_CONFIG_SETTLED_S && read.modified_s <= read_at - ORVIK_CONFIG_SETTLED_S) {
            settled_config = read;
            settled_options = *options;
        }
    }
    return 0;
}

int orvik_config_reload_options(const char *path, coordinator_options *options)
{
    if (options != nullptr && settled_config.known && same_options(*options, settled_options) &&
        orvik_same_file(orvik_path_identity(path), settled_config))
        return 0;
    return orvik_config_load_options(path, options);
}
