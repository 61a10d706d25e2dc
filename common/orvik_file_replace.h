// Whole-file replacement for files that root writes into world-writable
// directories (the status and state files under /tmp).
//
// The text goes to a fresh temporary file beside the path (created
// exclusively, so no planted name is followed) and is renamed over the path,
// which replaces whatever sits there, a symlink included, without touching
// its target. Readers see either the previous or the new file, never a part.
#pragma once

#include <array>
#include <cstddef>
#include <cstdio>
#include <sys/types.h>

#include "orvik_file_identity.h"

// Writes the new contents into `file`: 0, or -1 when the contents are not
// complete and must not replace the file.
using orvik_file_writer = int (*)(FILE *file, void *context);

enum orvik_replace_result {
    ORVIK_REPLACE_DONE = 0,
    ORVIK_REPLACE_OPEN_FAILED = -1,  // no temporary file could be made
    ORVIK_REPLACE_WRITE_FAILED = -2, // writing or renaming failed; the old file stays
    ORVIK_REPLACE_UNCHANGED = 1,     // the file already held exactly these bytes: not rewritten
};

// Replaces `path` with what `writer` writes, with permissions `mode`.
// Termination signals are held back from creating the temporary file until it
// is renamed or removed, so a stop never leaves a temporary file behind.
int orvik_replace_file(const char *path, mode_t mode, orvik_file_writer writer, void *context);

// Texts up to this length are compared with the last write before a file is
// replaced; a longer one is always written. It holds the status file of as
// many trained pairs as the coordinator observes (128, at most about 480
// bytes each).
constexpr std::size_t ORVIK_KEPT_TEXT_LEN = 65536;

// What one path's last replacement put there: its bytes, and the file
// written, which tells whether the file is still that one.
struct orvik_written_file {
    std::array<char, ORVIK_KEPT_TEXT_LEN> text;
    std::size_t length;
    orvik_file_identity file; // not known until a write succeeded, and after any failure
};

// Like orvik_replace_file, but leaves the file alone (ORVIK_REPLACE_UNCHANGED)
// when the new text equals what `last` records as written and the file at
// `path` is still the one written then (same inode, mode, size, and
// modification and change times): a file deleted, replaced or edited by
// someone else is written again. `last` starts zero-filled and belongs to one path.
int orvik_replace_file_if_changed(const char *path, mode_t mode, orvik_file_writer writer, void *context,
                                  orvik_written_file *last);

// A part of a text written as one file.
struct orvik_text_piece {
    const char *text;
    std::size_t length;
};

// Replaces `path` with the pieces' bytes in order, with permissions `mode`,
// as orvik_replace_file does. On ORVIK_REPLACE_DONE `written` tells the file
// written (known only while the path still holds it); otherwise it is not known.
int orvik_replace_file_with_pieces(const char *path, mode_t mode, const orvik_text_piece *pieces, int count,
                                   orvik_file_identity *written);
