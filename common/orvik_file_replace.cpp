#include "orvik_file_replace.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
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

// A fresh temporary file beside `path`, named in `temporary`, with
// permissions `mode`: its descriptor, or -1.
static int open_temporary(const char *path, mode_t mode, char (&temporary)[ORVIK_TEMPORARY_PATH_LEN])
{
    const int length = snprintf(temporary, sizeof temporary, "%s.XXXXXX", path);
    if (length <= 0 || length >= ORVIK_TEMPORARY_PATH_LEN)
        return -1;
    const int fd = mkstemp(temporary);
    if (fd < 0)
        return -1;
    // mkstemp creates the file private; these files are for every reader.
    fchmod(fd, mode);
    return fd;
}

static int write_and_rename(const char *path, mode_t mode, orvik_file_writer writer, void *context)
{
    char temporary[ORVIK_TEMPORARY_PATH_LEN];
    const int fd = open_temporary(path, mode, temporary);
    if (fd < 0)
        return ORVIK_REPLACE_OPEN_FAILED;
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

// The text about to be written, rendered in memory so it can be compared.
static std::array<char, ORVIK_KEPT_TEXT_LEN> rendered;

// Renders what `writer` writes into `rendered`: its length, or -1 when the
// writer failed or the text does not fit (room is kept for the terminating
// zero that a memory stream may add).
static long render(orvik_file_writer writer, void *context)
{
    FILE *memory = fmemopen(rendered.data(), rendered.size(), "w");
    if (memory == nullptr)
        return -1;
    const bool written = writer(memory, context) == 0 && fflush(memory) == 0 && !ferror(memory);
    const long length = ftell(memory);
    fclose(memory);
    if (!written || length < 0 || static_cast<std::size_t>(length) >= rendered.size() - 1)
        return -1;
    return length;
}

static bool unchanged(const char *path, std::size_t length, const orvik_written_file *last)
{
    return last->file.known && length == last->length && std::memcmp(rendered.data(), last->text.data(), length) == 0 &&
           orvik_same_file(orvik_path_identity(path), last->file);
}

static bool write_all(int fd, const char *text, std::size_t length)
{
    while (length > 0) {
        const ssize_t done = write(fd, text, length);
        if (done < 0 && errno == EINTR)
            continue;
        if (done <= 0)
            return false;
        text += done;
        length -= static_cast<std::size_t>(done);
    }
    return true;
}

// write_and_rename for texts already in memory; records the file written in `written`.
static int write_pieces_and_rename(const char *path, mode_t mode, const orvik_text_piece *pieces, int count,
                                   orvik_file_identity *written)
{
    char temporary[ORVIK_TEMPORARY_PATH_LEN];
    const int fd = open_temporary(path, mode, temporary);
    if (fd < 0)
        return ORVIK_REPLACE_OPEN_FAILED;
    struct stat written_file {};
    bool complete = true;
    for (int i = 0; i < count && complete; ++i)
        complete = write_all(fd, pieces[i].text, pieces[i].length);
    complete = complete && fstat(fd, &written_file) == 0;
    if (close(fd) != 0 || !complete || rename(temporary, path) != 0) {
        unlink(temporary);
        return ORVIK_REPLACE_WRITE_FAILED;
    }
    // The rename set the change time; taken from the path, so it is kept
    // only while the path still holds the file just written.
    const orvik_file_identity file = orvik_path_identity(path);
    if (file.known && file.device == written_file.st_dev && file.inode == written_file.st_ino)
        *written = file;
    return ORVIK_REPLACE_DONE;
}

int orvik_replace_file_with_pieces(const char *path, mode_t mode, const orvik_text_piece *pieces, int count,
                                   orvik_file_identity *written)
{
    if (written == nullptr)
        return ORVIK_REPLACE_OPEN_FAILED;
    written->known = false;
    if (path == nullptr || (pieces == nullptr && count > 0))
        return ORVIK_REPLACE_OPEN_FAILED;
    sigset_t previous;
    hold_termination_signals(&previous);
    const int result = write_pieces_and_rename(path, mode, pieces, count, written);
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    return result;
}

int orvik_replace_file_if_changed(const char *path, mode_t mode, orvik_file_writer writer, void *context,
                                  orvik_written_file *last)
{
    if (path == nullptr || writer == nullptr || last == nullptr)
        return ORVIK_REPLACE_OPEN_FAILED;
    const long length = render(writer, context);
    if (length < 0) {
        // Too long to keep, or a failed document: written (or refused) as
        // before, straight into the file.
        last->file.known = false;
        return orvik_replace_file(path, mode, writer, context);
    }
    const auto text_length = static_cast<std::size_t>(length);
    if (unchanged(path, text_length, last))
        return ORVIK_REPLACE_UNCHANGED;
    const orvik_text_piece text{rendered.data(), text_length};
    const int result = orvik_replace_file_with_pieces(path, mode, &text, 1, &last->file);
    if (last->file.known) {
        std::memcpy(last->text.data(), rendered.data(), text_length);
        last->length = text_length;
    }
    return result;
}
