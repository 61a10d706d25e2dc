// Whole-file replacement for files that root writes into world-writable
// directories (the status and state files under /tmp).
//
// The text goes to a fresh temporary file beside the path (created
// exclusively, so no planted name is followed) and is renamed over the path,
// which replaces whatever sits there, a symlink included, without touching
// its target. Readers see either the previous or the new file, never a part.
#pragma once

#include <cstdio>
#include <sys/types.h>

// Writes the new contents into `file`: 0, or -1 when the contents are not
// complete and must not replace the file.
using orvik_file_writer = int (*)(FILE *file, void *context);

enum orvik_replace_result {
    ORVIK_REPLACE_DONE = 0,
    ORVIK_REPLACE_OPEN_FAILED = -1,  // no temporary file could be made
    ORVIK_REPLACE_WRITE_FAILED = -2, // writing or renaming failed; the old file stays
};

// Replaces `path` with what `writer` writes, with permissions `mode`.
// Termination signals are held back from creating the temporary file until it
// is renamed or removed, so a stop never leaves a temporary file behind.
int orvik_replace_file(const char *path, mode_t mode, orvik_file_writer writer, void *context);
