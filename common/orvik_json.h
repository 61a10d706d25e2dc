// A small streaming JSON writer for the daemons' machine-readable files.
//
// The writer keeps the nesting in a fixed stack and places the commas
// itself, so a caller cannot produce a trailing comma. The output is compact:
// no whitespace between tokens, one newline after the document. Strings are
// escaped as JSON requires (quote, backslash and every control character;
// bytes outside ASCII as \u00XX, so the output is always valid UTF-8); numbers
// that JSON cannot hold (NaN, infinities) are written as null. Nesting deeper
// than the stack, or closing what is not open, marks the writer failed and
// writes nothing more.
//
// A writer can also be begun over a digest instead of a file: the same calls
// then record every token as raw bytes (kind, member name, value) without
// formatting anything, and compare them with the previous walk's. Two walks
// with equal digests write equal texts, so a caller learns whether its
// document changed at a fraction of the cost of writing it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

constexpr int ORVIK_JSON_MAX_DEPTH = 12;

// The tokens of the previous walk, and whether this walk differs from it so
// far. `data` and `capacity` are the caller's; the rest starts zeroed.
struct orvik_json_digest {
    unsigned char *data;
    std::size_t capacity;
    std::size_t length;          // bytes recorded by the running walk
    std::size_t previous_length; // bytes the previous walk recorded
    bool previous_valid;         // the previous walk was complete and fitted
    bool changed;                // this walk differs from the previous one
    bool overflow;               // this walk did not fit `capacity`
    // Tokens gathered before they are compared in one go.
    unsigned char stage[256];
    std::size_t staged;
};

struct orvik_json {
    FILE *file;                 // text output, or nullptr when recording a digest
    orvik_json_digest *digest;
    int depth;
    bool failed;
    bool has_members[ORVIK_JSON_MAX_DEPTH];
    bool is_object[ORVIK_JSON_MAX_DEPTH];
};

void orvik_json_begin(orvik_json *w, FILE *file);
// A writer that records into `digest` instead of writing text.
void orvik_json_begin_digest(orvik_json *w, orvik_json_digest *digest);
// A writer placed inside an object that already has members, to write
// members that continue a document written before (the next starts with a comma).
void orvik_json_begin_inside_object(orvik_json *w, FILE *file);
// 0 when the document is complete (everything opened was closed), -1 otherwise.
// For a digest it also settles `changed` (a walk of another length differs).
int orvik_json_end(orvik_json *w);
// Forgets the digest's previous walk, so the next walk counts as changed.
void orvik_json_digest_forget(orvik_json_digest *digest);

// Every value function takes a member name; inside an array it is nullptr.
// Member names must be texts that do not change (literals).
void orvik_json_open_object(orvik_json *w, const char *name);
void orvik_json_close_object(orvik_json *w);
void orvik_json_open_array(orvik_json *w, const char *name);
void orvik_json_close_array(orvik_json *w);
void orvik_json_string(orvik_json *w, const char *name, const char *value);
// At most `length` bytes of `value` (stops early at a zero byte).
void orvik_json_string_n(orvik_json *w, const char *name, const char *value, int length);
void orvik_json_int(orvik_json *w, const char *name, int64_t value);
void orvik_json_double(orvik_json *w, const char *name, double value);
void orvik_json_bool(orvik_json *w, const char *name, bool value);
void orvik_json_null(orvik_json *w, const char *name);
// In a digest: one value recorded as the raw bytes the caller writes it from
// (a table of plain numbers), cheaper than its tokens; equal bytes must mean
// an equal text. A text writer takes nothing from it: the caller writes the
// value itself instead.
void orvik_json_digest_bytes(orvik_json *w, const char *name, const void *bytes, std::size_t count);
