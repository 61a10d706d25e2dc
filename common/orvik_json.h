// A small streaming JSON writer for the daemons' machine-readable files.
//
// The writer keeps the nesting in a fixed stack and places the commas
// itself, so a caller cannot produce a trailing comma. The output is compact:
// no whitespace between tokens, one newline after the document. Strings are
// escaped as JSON requires (quote, backslash and every control character;
// bytes outside ASCII as \u00XX, so the output is always valid UTF-8); numbers
// that JSON cannot hold (NaN, infinities) are written as null. Nesting deeper
// than the stack, or closing what is not open, marks the writer failed and
// writes nothing more. The text is gathered in the writer and handed to the
// file a block at a time (and at the end).
#pragma once

#include <cstdint>
#include <cstdio>

constexpr int ORVIK_JSON_MAX_DEPTH = 12;
constexpr int ORVIK_JSON_BLOCK = 2048;

struct orvik_json {
    FILE *file;
    char block[ORVIK_JSON_BLOCK];
    int used; // bytes of `block` not yet handed to the file
    int depth;
    bool failed;
    bool has_members[ORVIK_JSON_MAX_DEPTH];
    bool is_object[ORVIK_JSON_MAX_DEPTH];
};

void orvik_json_begin(orvik_json *w, FILE *file);
// Hands the rest of the text to the file: 0 when the document is complete
// (everything opened was closed and the file took every byte), -1 otherwise.
int orvik_json_end(orvik_json *w);

// Every value function takes a member name; inside an array it is nullptr.
void orvik_json_open_object(orvik_json *w, const char *name);
void orvik_json_close_object(orvik_json *w);
void orvik_json_open_array(orvik_json *w, const char *name);
void orvik_json_close_array(orvik_json *w);
void orvik_json_string(orvik_json *w, const char *name, const char *value);
// At most `length` bytes of `value` (stops early at a zero byte).
void orvik_json_string_n(orvik_json *w, const char *name, const char *value, int length);
void orvik_json_int(orvik_json *w, const char *name, int64_t value);
void orvik_json_double(orvik_json *w, const char *name, double value);
// A single-precision value as a text that reads back as the same float: a
// whole number as an integer, any other with 9 significant digits (what a
// node reported, without the digits a double would add).
void orvik_json_float(orvik_json *w, const char *name, float value);
void orvik_json_bool(orvik_json *w, const char *name, bool value);
void orvik_json_null(orvik_json *w, const char *name);
