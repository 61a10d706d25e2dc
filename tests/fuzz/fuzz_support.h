// Shared by the fuzz targets: inputs as the product sees them (terminated
// text in a buffer of the product's size, or a file at a path it reads),
// and the log sent to /dev/null while still formatted at every level.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "orvik_utils.h"

namespace fuzz {

// Every log line is formatted (the formats see the hostile text) and
// discarded; libFuzzer reports on standard error.
inline void quiet_log()
{
    int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_fd >= 0) {
        dup2(null_fd, STDOUT_FILENO);
        close(null_fd);
    }
    log_init(LOG_DEBUG);
}

// Copies at most `capacity - 1` bytes of the input into `buffer` and
// terminates it, as a receive into a buffer of that size would.
inline void to_text(const uint8_t *data, size_t size, char *buffer, size_t capacity)
{
    size_t length = size < capacity - 1 ? size : capacity - 1;
    memcpy(buffer, data, length);
    buffer[length] = '\0';
}

// A private directory for files a target writes and the product reads
// (on tmpfs where there is one: every input is written once).
inline const std::string &scratch_dir()
{
    static std::string dir = [] {
        const char *base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        std::string pattern = std::string(base) + "/orvik-fuzz-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr)
            abort();
        return pattern;
    }();
    return dir;
}

// Replaces the file's contents with the input.
inline void write_file(const std::string &path, const uint8_t *data, size_t size)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        abort();
    size_t done = 0;
    while (done < size) {
        ssize_t n = write(fd, data + done, size - done);
        if (n <= 0)
            abort();
        done += static_cast<size_t>(n);
    }
    close(fd);
}

// Removes the scratch directory at exit.
inline void remove_scratch_at_exit()
{
    // Made first, so the name outlives the handler registered after it.
    scratch_dir();
    atexit([] {
        std::string command = "rm -rf '" + scratch_dir() + "'";
        if (system(command.c_str()) != 0) {
        }
    });
}

} // namespace fuzz
