// Status snapshot: the coordinator's state for operators and tools, rewritten
// as a whole when its text changed: its records, or its time to the second.
//
// The file lives in a world-writable directory and is written by root, so it
// is replaced as a whole through a temporary file (orvik_file_replace).
//
// Its text is made from the records the state file is made from, and its
// `systime` to the second: while those records stay as they were (their
// generation, orvik_state_sources), the kept text is current but for its
// time, which is put in place instead of rendering the text again. A file
// someone else deleted or changed is written again.
#include <cstdio>
#include <cstring>

#include "orvik_ath.h"
#include "orvik_snapshot.h"
#include "orvik_file_replace.h"
#include "orvik_paths.h"
#include "orvik_state_file.h"
#include "orvik_state_sources.h"
#include "orvik_utils.h"
#include "orvik_version.h"

static constexpr unsigned ORVIK_FRONTHAUL_PATTERN = 3;
static constexpr mode_t ORVIK_STATUS_FILE_MODE = 0644;

// The status file as last written: its time is to the second, so the
// pass's second snapshot usually finds it current and leaves it alone.
static orvik_written_file status_file_written;
// The sources' generation its text was made at; valid while the text is known.
static uint64_t status_file_generation;
static bool status_file_generation_known = false;

static constexpr char SYSTIME_MEMBER[] = "\"systime\": \"";

// The receive pattern of the node's current registry entry; -1 when the
// node is not registered any more. The pair's own ath references may be stale.
static int32_t current_rx_pattern(struct coordinator *c, const char *mac)
{
    struct ath *node = nullptr;
    if (orvik_ath_search(c, &node, mac) == 1 && node != nullptr)
        return node->rx_pattern;
    return -1;
}

static void write_node(FILE *file, const char *mac, const char *ip, int32_t tx_pattern, int32_t rx_pattern)
{
    fprintf(file, "        \"mac\": \"%s\",\n", mac);
    fprintf(file, "        \"ip\": \"%s\",\n", ip);
    fprintf(file, "        \"tx_pattern\": \"0x%x\",\n", static_cast<unsigned>(tx_pattern));
    fprintf(file, "        \"rx_pattern\": \"0x%x\",\n", static_cast<unsigned>(rx_pattern));
    fprintf(file, "        \"fronthaul_pattern\": \"0x%x\",\n", ORVIK_FRONTHAUL_PATTERN);
}

static void write_snapshot(FILE *file, struct coordinator *c, const coordinator_options *options)
{
    char systime[ORVIK_TIME_TEXT_LEN] = {};
    print_systime(systime);
    fprintf(file, "{\n");
    fprintf(file, "  \"version\": \"%s %s\",\n", ORVIK_VERSION, ORVIK_BUILD);
    fprintf(file, "  \"systime\": \"%s\",\n", systime);
    fprintf(file, "  \"training hour\": \"%d\",\n", options->training_start_hour);
    fprintf(file, "  \"training frequency (minutes) \": \"%d\",\n", options->training_frequency_minutes);
    fprintf(file, "  \"last training\": \"%.*s\",\n", static_cast<int>(sizeof c->training_time - 1),
            c->training_time);
    fprintf(file, "  \"mesh_pairs\": [\n");
    SA_LIST_FOR_EACH(tmp, &c->trained_mesh_pair_list, struct trained_mesh_pair, list)
    {
        fprintf(file, "    {\n");
        fprintf(file, "    \"key\": \"%s\",\n", tmp->key);
        fprintf(file, "    \"trained\": %d,\n", tmp->trained ? 1 : 0);
        fprintf(file, "    \"left_node\": {\n");
        write_node(file, tmp->mac_L, tmp->ip_L, tmp->tx_pattern_L, current_rx_pattern(c, tmp->mac_L));
        fprintf(file, "       },\n");
        fprintf(file, "    \"right_node\": {\n");
        write_node(file, tmp->mac_R, tmp->ip_R, tmp->tx_pattern_R, current_rx_pattern(c, tmp->mac_R));
        fprintf(file, "       }\n");
        fprintf(file, "    },\n");
    }
    fprintf(file, "  ]\n");
    fprintf(file, "}\n");
}

struct snapshot_context {
    struct coordinator *c;
    const coordinator_options *options;
};

static int write_snapshot_file(FILE *file, void *context)
{
    auto *snapshot = static_cast<snapshot_context *>(context);
    write_snapshot(file, snapshot->c, snapshot->options);
    return 0;
}

// The kept text with the time now, written when either differs from the
// file. false when the kept text does not have the layout expected (a time
// of another length): then it is made again.
static bool write_new_systime(const char *path, int *result)
{
    char systime[ORVIK_TIME_TEXT_LEN] = {};
    print_systime(systime);
    const std::size_t length = strnlen(systime, sizeof systime);
    const std::size_t kept = status_file_written.length;
    char *text = status_file_written.text.data();
    // Near the top, after the version: the text is searched within its first line or two.
    const char *found = nullptr;
    const std::size_t window = kept < 256 ? kept : 256;
    for (std::size_t i = 0; i + sizeof SYSTIME_MEMBER - 1 <= window && found == nullptr; ++i)
        if (std::memcmp(text + i, SYSTIME_MEMBER, sizeof SYSTIME_MEMBER - 1) == 0)
            found = text + i + sizeof SYSTIME_MEMBER - 1;
    const std::size_t at = found != nullptr ? static_cast<std::size_t>(found - text) : kept;
    if (found == nullptr || at + length + 1 > kept || text[at + length] != '"')
        return false;
    if (std::memcmp(text + at, systime, length) == 0 &&
        orvik_same_file(orvik_path_identity(path), status_file_written.file)) {
        *result = ORVIK_REPLACE_UNCHANGED;
        return true;
    }
    std::memcpy(text + at, systime, length);
    const orvik_text_piece piece{text, kept};
    *result = orvik_replace_file_with_pieces(path, ORVIK_STATUS_FILE_MODE, &piece, 1, &status_file_written.file);
    return true;
}

// The text made again from the records, into the kept text, and written.
static int write_new_text(const char *path, snapshot_context *context)
{
    status_file_written.file.known = false;
    char *text = status_file_written.text.data();
    FILE *memory = fmemopen(text, status_file_written.text.size(), "w");
    if (memory == nullptr)
        return orvik_replace_file(path, ORVIK_STATUS_FILE_MODE, write_snapshot_file, context);
    write_snapshot(memory, context->c, context->options);
    const bool complete = fflush(memory) == 0 && !ferror(memory);
    const long length = ftell(memory);
    fclose(memory);
    // Room is kept for the zero a memory stream may add; a longer text is
    // written straight to the file, every time.
    if (!complete || length < 0 || static_cast<std::size_t>(length) >= status_file_written.text.size() - 1)
        return orvik_replace_file(path, ORVIK_STATUS_FILE_MODE, write_snapshot_file, context);
    status_file_written.length = static_cast<std::size_t>(length);
    const orvik_text_piece piece{text, status_file_written.length};
    return orvik_replace_file_with_pieces(path, ORVIK_STATUS_FILE_MODE, &piece, 1, &status_file_written.file);
}

void orvik_snapshot_info(struct coordinator *c, coordinator_options *options)
{
    LOG_RECORD(LOG_CORE, LOG_INFO, "snapshot\n");
    if (c == nullptr || options == nullptr) {
        LOG_RECORD(LOG_CORE, LOG_ERROR, "NULL pointer exception for Coordinator\n");
        return;
    }
    const char *path = orvik_status_file_path();
    const uint64_t generation = orvik_state_sources_generation(c, options);
    int result = ORVIK_REPLACE_UNCHANGED;
    const bool kept_is_current =
        status_file_generation_known && generation == status_file_generation && status_file_written.file.known;
    if (!kept_is_current || !write_new_systime(path, &result)) {
        snapshot_context context{c, options};
        result = write_new_text(path, &context);
        status_file_generation = generation;
        status_file_generation_known = status_file_written.file.known;
    }
    if (result == ORVIK_REPLACE_OPEN_FAILED)
        LOG_RECORD(LOG_CORE, LOG_ERROR, "ERROR opening file %s!\n", path);
    else if (result == ORVIK_REPLACE_WRITE_FAILED)
        LOG_RECORD(LOG_CORE, LOG_ERROR, "ERROR writing file %s!\n", path);
    // The machine-readable state goes out with every status file.
    orvik_state_file_write_at(c, options, generation);
}
