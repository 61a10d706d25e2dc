// Bounded text helpers shared by both daemons.
#pragma once

#include <cstddef>
#include <cstdint>

// Reads a decimal integer the way "%d" does (leading white space, optional
// sign, digits) without its undefined overflow. Returns 1 when a number in the
// int32 range was read, 0 when there is no number, -1 when the number is out
// of range (then *value is clamped to INT32_MIN or INT32_MAX). *end, when
// given, points behind the digits (or at `text` when there is no number).
int orvik_scan_int(const char *text, int32_t *value, const char **end = nullptr);

// Reads a hexadecimal number the way "%x" does into 32 bits (leading white
// space, an optional "0x", hex digits). false when there is no number or it
// does not fit in 32 bits; then *value is unchanged. *end, when given, points
// behind the digits on success, at `text` otherwise.
bool orvik_scan_hex(const char *text, int32_t *value, const char **end = nullptr);

// Reads a decimal integer the way "%lld" does (leading white space, optional
// sign, digits). false when there is no number or it is out of the 64-bit
// range; then *value is unchanged. *end as for orvik_scan_hex.
bool orvik_scan_int64(const char *text, long long *value, const char **end = nullptr);

// Copies at most size - 1 characters of `source` into `dest` and terminates
// it. Returns the number of characters copied.
std::size_t orvik_copy_text(char *dest, std::size_t size, const char *source);

// True when `text` is 17 characters of six colon-separated hex pairs.
bool orvik_is_mac_text(const char *text);

// Cuts the next line off a text that is walked in place: returns the text up
// to the next line feed, which is replaced by a zero byte, and moves *cursor
// behind it. Returns nullptr when no line feed is left: text after the last
// one is not a line.
char *orvik_cut_line(char **cursor);

// Reads 1 to `width` characters up to the next comma, like "%<width>[^,]",
// into `out` (at least width + 1 bytes) and moves *cursor behind them.
// Returns false, with nothing changed, when the text starts with a comma or
// ends at once.
bool orvik_scan_field(const char **cursor, char *out, std::size_t width);

// Reads 1 to `width` non-blank characters after optional white space, like
// "%<width>s", into `out` (at least width + 1 bytes) and moves *cursor
// behind them. Returns false, with nothing changed, when no such character
// follows.
bool orvik_scan_word(const char **cursor, char *out, std::size_t width);
