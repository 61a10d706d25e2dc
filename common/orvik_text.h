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

// Copies at most size - 1 characters of `source` into `dest` and terminates
// it. Returns the number of characters copied.
std::size_t orvik_copy_text(char *dest, std::size_t size, const char *source);

// True when `text` is 17 characters of six colon-separated hex pairs.
bool orvik_is_mac_text(const char *text);
