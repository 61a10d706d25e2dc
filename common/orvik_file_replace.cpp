#include "orvik_file_replace.h"

#include <csignal>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

#include "orvik_paths.h"

// Room for the path and the ".XXXXXX" that mkstemp fills in.
constexpr int ORVIK_TEMPORARY_PATH_LEN = ORVIK_PATH_LEN + 8;

// The signals that end a daemon from outside (service stop, terminal): held
// while a temporary file exists and delivered as soon as it is gone.
static void hold_termination_signals(sigset_t *previous)
{
    sigset_t held;
    sigemptyset(&held);
    sigaddset(&held, SIGTERM);
    sigaddset(&held, SIGINT);
    sigaddset(&held, SIGHUP);
    sigprocmask(SIG_BLOCK, &held, previous);
}

static int write_and_rename(const char *path, mode_t mode, orvik_file_writer writer, void *context)
{
    char temporary[ORVIK_TEMPORARY_PATH_LEN];
    const int length = snprintf(temporary, sizeof temporary, "%s.XXXXXX", path);
    if (length <= 0 || length >= ORVIK_TEMPORARY_PATH_LEN)
        return ORVIK_REPLACE_OPEN_FAILED;
    const int fd = mkstemp(temporary);
    if (fd < 0)
        return ORVIK_REPLACE_OPEN_FAILED;
    // mkstemp creates the file private; these files are for every reader.
    fchmod(fd, mode);
    FILE *file = fdopen(fd, "w");
    if (file == nullptr) {
        close(fd);
        unlink(temporary);
        return ORVIK_REPLACE_OPEN_FAILED;
    }
    const bool written = writer(file, context) == 0 && !ferror(file);
    // A file that was not written completely never replaces the previous one.
    if (fclose(file) != 0 || !written || rename(temporary, path) != 0) {
        unlink(temporary);
        return ORVIK_REPLACE_WRITE_FAILED;
    }
    return ORVIK_REPLACE_DONE;
}

int orvik_replace_file(const char *path, mode_t mode, orvik_file_writer writer, void *context)
{
    if (path == nullptr || writer == nullptr)
        return ORVIK_REPLACE_OPEN_FAILED;
    sigset_t previous;
    hold_termination_signals(&previous);
    const int result = write_and_rename(path, mode, writer, context);
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    return result;
}
