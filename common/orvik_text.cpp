/*
 * Scans numbers, fields, words and lines out of zero-terminated text and copies text into bounded
 * buffers. The number scanners first set *end to the start of the text and move it only past
 * digits they have read, so a caller can continue from there. The field and word scanners share
 * take_run, which leaves the delimiter that ends a run unread, so a comma is the caller's to step
 * over.
 */
#include "orvik_text.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

// Returns 1 for a number in range, 0 without digits (*value untouched) and -1 when *value was
// clamped to the nearest limit.
int orvik_scan_int(const char *text, int32_t *value, const char **end)
{
    if (end != nullptr)
        *end = text;
    if (text == nullptr || value == nullptr)
        return 0;
    const char *p = text;
    while (*p != '\0' && std::isspace(static_cast<unsigned char>(*p)))
        ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = (*p == '-');
        ++p;
    }
    if (!std::isdigit(static_cast<unsigned char>(*p)))
        return 0;
    // Accumulate the magnitude with saturation: no overflow whatever the length.
    constexpr int64_t limit = static_cast<int64_t>(INT32_MAX) + 1;
    int64_t magnitude = 0;
    bool too_large = false;
    while (std::isdigit(static_cast<unsigned char>(*p))) {
        if (!too_large) {
            magnitude = magnitude * 10 + (*p - '0');
            // The limit, 2147483648, is the magnitude of INT32_MIN: "-2147483648" is accepted,
            // while the same digits without the minus are clamped below.
            if (magnitude > limit)
                too_large = true;
        }
        ++p;
    }
    if (end != nullptr)
        *end = p;
    if (too_large || (!negative && magnitude > INT32_MAX)) {
        *value = negative ? INT32_MIN : INT32_MAX;
        return -1;
    }
    *value = static_cast<int32_t>(negative ? -magnitude : magnitude);
    return 1;
}

bool orvik_scan_hex(const char *text, int32_t *value, const char **end)
{
    if (end != nullptr)
        *end = text;
    const char *p = text;
    while (*p != '\0' && std::isspace(static_cast<unsigned char>(*p)))
        ++p;
    // The prefix counts only before a hex digit: "0x" alone reads as 0 and stops at the x.
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && std::isxdigit(static_cast<unsigned char>(p[2])))
        p += 2;
    if (!std::isxdigit(static_cast<unsigned char>(*p)))
        return false;
    uint64_t number = 0;
    while (std::isxdigit(static_cast<unsigned char>(*p))) {
        unsigned char digit = static_cast<unsigned char>(*p);
        number = number * 16 + static_cast<uint64_t>(std::isdigit(digit) ? digit - '0' : std::tolower(digit) - 'a' + 10);
        // Eight digits fill the 32 bits, so "ffffffff" becomes -1; "100000000" is refused with
        // *end still at the start.
        if (number > UINT32_MAX)
            return false;
        ++p;
    }
    *value = static_cast<int32_t>(static_cast<uint32_t>(number));
    if (end != nullptr)
        *end = p;
    return true;
}

bool orvik_scan_int64(const char *text, long long *value, const char **end)
{
    if (end != nullptr)
        *end = text;
    const char *p = text;
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\v' || *p == '\f')
        ++p;
    const char *digits = (*p == '+' || *p == '-') ? p + 1 : p;
    if (*digits < '0' || *digits > '9')
        return false;
    // strtoll never clears errno, so an ERANGE left by an earlier call would reject a good number.
    errno = 0;
    char *stop = nullptr;
    long long number = strtoll(p, &stop, 10);
    if (errno == ERANGE)
        return false;
    *value = number;
    if (end != nullptr)
        *end = stop;
    return true;
}

std::size_t orvik_copy_text(char *dest, std::size_t size, const char *source)
{
    if (dest == nullptr || size == 0)
        return 0;
    std::size_t n = 0;
    // One byte is kept for the terminator: size 4 turns "abcdef" into "abc" and returns 3.
    if (source != nullptr)
        while (n + 1 < size && source[n] != '\0') {
            dest[n] = source[n];
            ++n;
        }
    dest[n] = '\0';
    return n;
}

bool orvik_is_mac_text(const char *text)
{
    if (text == nullptr || std::strlen(text) != 17)
        return false;
    for (int i = 0; i < 17; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (i % 3 == 2) {
            if (c != ':')
                return false;
        } else if (!std::isxdigit(c)) {
            return false;
        }
    }
    return true;
}

char *orvik_cut_line(char **cursor)
{
    if (cursor == nullptr || *cursor == nullptr)
        return nullptr;
    char *line = *cursor;
    char *end = std::strchr(line, '\n');
    // Text without a line feed stays at the cursor: "ab\ncd" gives "ab", then nullptr with the
    // cursor on "cd".
    if (end == nullptr)
        return nullptr;
    *end = '\0';
    *cursor = end + 1;
    return line;
}

// Copies 1 to `width` characters from `p` up to the first one for which
// `ends` holds, terminates `out` and moves *cursor behind them. Copies
// nothing and returns false when the run is empty.
static bool take_run(const char **cursor, const char *p, char *out, std::size_t width, bool (*ends)(unsigned char))
{
    std::size_t n = 0;
    // `out` needs width + 1 bytes. Width 3 takes "abc" from "abcdef" and leaves the cursor on the
    // d, so the next call continues the same run.
    while (n < width && p[n] != '\0' && !ends(static_cast<unsigned char>(p[n]))) {
        out[n] = p[n];
        ++n;
    }
    if (n == 0)
        return false;
    out[n] = '\0';
    *cursor = p + n;
    return true;
}

static bool is_comma(unsigned char c)
{
    return c == ',';
}

static bool is_blank(unsigned char c)
{
    return std::isspace(c) != 0;
}

bool orvik_scan_field(const char **cursor, char *out, std::size_t width)
{
    if (cursor == nullptr || *cursor == nullptr || out == nullptr)
        return false;
    // An empty field returns false with the cursor still on its comma, just as the end of the text
    // does.
    return take_run(cursor, *cursor, out, width, is_comma);
}

bool orvik_scan_word(const char **cursor, char *out, std::size_t width)
{
    if (cursor == nullptr || *cursor == nullptr || out == nullptr)
        return false;
    const char *p = *cursor;
    while (*p != '\0' && is_blank(static_cast<unsigned char>(*p)))
        ++p;
    // When only blanks are left, the cursor stays before them.
    return take_run(cursor, p, out, width, is_blank);
}
