// Which file a path names and how it stood: enough to tell that the file is
// still the one seen before and that no one has touched it since.
#pragma once

#include <cstdint>
#include <sys/stat.h>
#include <sys/types.h>

struct orvik_file_identity {
    bool known; // false: no file seen (never looked at, or it could not be read)
    dev_t device;
    ino_t inode;
    mode_t mode;
    off_t size;
    int64_t modified_s;
    int64_t modified_ns;
    int64_t changed_s; // the change time, which no one can set back
    int64_t changed_ns;
};

orvik_file_identity orvik_file_identity_of(const struct stat &info);
// The identity of the file at `path` now; not known when it cannot be stat'ed.
orvik_file_identity orvik_path_identity(const char *path);
// True when both are known and name the same file in the same state.
bool orvik_same_file(const orvik_file_identity &a, const orvik_file_identity &b);
