#include "orvik_state_file.h"

#include <sys/stat.h>

#include "orvik_file_identity.h"
#include "orvik_file_replace.h"
#include "orvik_json.h"
#include "orvik_paths.h"
#include "orvik_state_sources.h"
#include "orvik_utils.h"

static constexpr mode_t ORVIK_STATE_FILE_MODE = 0644;

// The file last written: its sources' generation, its `written` on the
// monotonic clock, and the file itself (someone may delete or replace it).
static bool state_file_written = false;
static uint64_t state_file_generation;
static int64_t state_file_written_ms;
static orvik_file_identity state_file;
static int64_t refresh_ms = ORVIK_STATE_FILE_REFRESH_MS;

static struct coordinator *attached_coordinator = nullptr;
static const coordinator_options *attached_options = nullptr;

struct state_context {
    struct coordinator *c;
    const coordinator_options *options;
    orvik_moment written;
};

static int write_state_file(FILE *file, void *context)
{
    const auto *state = static_cast<const state_context *>(context);
    orvik_json w{};
    orvik_json_begin(&w, file);
    orvik_state_layout_write(&w, state->c, state->options, state->written);
    // A document the writer could not complete must not replace a good file.
    return orvik_json_end(&w);
}

void orvik_state_file_write(struct coordinator *c, const coordinator_options *options)
{
    if (c == nullptr || options == nullptr)
        return;
    orvik_state_file_write_at(c, options, orvik_state_sources_generation(c, options));
}

void orvik_state_file_write_at(struct coordinator *c, const coordinator_options *options, uint64_t generation)
{
    if (c == nullptr || options == nullptr)
        return;
    const char *path = orvik_state_file_path();
    const int64_t now_ms = orvik_monotonic_ms();
    if (state_file_written && generation == state_file_generation &&
        now_ms - state_file_written_ms < refresh_ms &&
        orvik_same_file(orvik_path_identity(path), state_file))
        return;
    state_context context{c, options, orvik_moment_now()};
    const int result = orvik_replace_file(path, ORVIK_STATE_FILE_MODE, write_state_file, &context);
    state_file_written = result == ORVIK_REPLACE_DONE;
    if (state_file_written) {
        state_file_generation = generation;
        state_file_written_ms = context.written.uptime_ms;
        // Taken right after the rename: a file someone else puts there later
        // differs from it and is replaced at the next call.
        state_file = orvik_path_identity(path);
    } else if (result == ORVIK_REPLACE_OPEN_FAILED) {
        LOG_RECORD(LOG_CORE, LOG_ERROR, "ERROR opening file %s!\n", path);
    } else {
        LOG_RECORD(LOG_CORE, LOG_ERROR, "ERROR writing file %s!\n", path);
    }
}

void orvik_state_file_set_refresh_ms(int64_t period_ms)
{
    refresh_ms = period_ms > 0 ? period_ms : ORVIK_STATE_FILE_REFRESH_MS;
}

void orvik_state_file_attach(struct coordinator *c, const coordinator_options *options)
{
    attached_coordinator = c;
    attached_options = options;
}

void orvik_state_file_detach()
{
    attached_coordinator = nullptr;
    attached_options = nullptr;
}

void orvik_state_file_refresh()
{
    if (attached_coordinator != nullptr && attached_options != nullptr)
        orvik_state_file_write(attached_coordinator, attached_options);
}
