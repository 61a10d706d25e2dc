#include "orvik_json.h"

#include <cinttypes>
#include <cmath>
#include <cstring>

void orvik_json_begin(orvik_json *w, FILE *file)
{
    w->file = file;
    w->used = 0;
    w->depth = 0;
    w->failed = false;
    for (int i = 0; i < ORVIK_JSON_MAX_DEPTH; ++i) {
        w->has_members[i] = false;
        w->is_object[i] = false;
    }
}

static void flush_block(orvik_json *w)
{
    if (w->used > 0 && fwrite(w->block, 1, static_cast<std::size_t>(w->used), w->file) != static_cast<std::size_t>(w->used))
        w->failed = true;
    w->used = 0;
}

static void put(orvik_json *w, const char *text, int length)
{
    if (length > ORVIK_JSON_BLOCK - w->used) {
        flush_block(w);
        if (length > ORVIK_JSON_BLOCK) {
            if (fwrite(text, 1, static_cast<std::size_t>(length), w->file) != static_cast<std::size_t>(length))
                w->failed = true;
            return;
        }
    }
    std::memcpy(w->block + w->used, text, static_cast<std::size_t>(length));
    w->used += length;
}

static void put_char(orvik_json *w, char c)
{
    if (w->used == ORVIK_JSON_BLOCK)
        flush_block(w);
    w->block[w->used++] = c;
}

static void put_text(orvik_json *w, const char *text)
{
    put(w, text, static_cast<int>(std::strlen(text)));
}

int orvik_json_end(orvik_json *w)
{
    const bool complete = !w->failed && w->depth == 0;
    if (!complete)
        return -1;
    put_char(w, '\n');
    flush_block(w);
    return w->failed ? -1 : 0;
}

static bool needs_escape(unsigned char c)
{
    return c == '"' || c == '\\' || c < 0x20 || c >= 0x7f;
}

static void write_escaped(orvik_json *w, const char *text, int length)
{
    put_char(w, '"');
    int i = 0;
    while (i < length && text[i] != '\0') {
        // A run of bytes that go out as they are, in one piece.
        int run = i;
        while (run < length && text[run] != '\0' && !needs_escape(static_cast<unsigned char>(text[run])))
            ++run;
        put(w, text + i, run - i);
        i = run;
        if (i >= length || text[i] == '\0')
            break;
        const unsigned char c = static_cast<unsigned char>(text[i++]);
        switch (c) {
        case '"': put(w, "\\\"", 2); break;
        case '\\': put(w, "\\\\", 2); break;
        case '\n': put(w, "\\n", 2); break;
        case '\r': put(w, "\\r", 2); break;
        case '\t': put(w, "\\t", 2); break;
        default: {
            // Node texts are ASCII; any other byte is written as the code
            // point of the same number, so the file stays valid UTF-8 and
            // strict readers accept it whatever a node sent.
            static const char hex[] = "0123456789abcdef";
            const char escaped[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xf]};
            put(w, escaped, 6);
        }
        }
    }
    put_char(w, '"');
}

// The decimal digits of `value`, most numbers in a document are integers.
static void put_int(orvik_json *w, int64_t value)
{
    char digits[24];
    int at = sizeof digits;
    // Negated as unsigned, so that the most negative value has its digits too.
    uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    while (magnitude > UINT32_MAX) {
        digits[--at] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    }
    // The rest in 32 bits, cheaper to divide on the router.
    auto small = static_cast<uint32_t>(magnitude);
    do {
        digits[--at] = static_cast<char>('0' + small % 10);
        small /= 10;
    } while (small != 0);
    if (value < 0)
        digits[--at] = '-';
    put(w, digits + at, static_cast<int>(sizeof digits) - at);
}

// Starts a value: the separating comma and the member name. false when the
// writer cannot take a value here.
static bool start_value(orvik_json *w, const char *name)
{
    if (w->failed)
        return false;
    if (w->depth == 0) {
        // Only one top-level value, without a name.
        if (name != nullptr || w->has_members[0]) {
            w->failed = true;
            return false;
        }
        w->has_members[0] = true;
    } else {
        const int level = w->depth;
        const bool in_object = w->is_object[level];
        if (in_object != (name != nullptr)) {
            w->failed = true;
            return false;
        }
        if (w->has_members[level])
            put_char(w, ',');
        if (in_object) {
            write_escaped(w, name, INT32_MAX);
            put_char(w, ':');
        }
        w->has_members[level] = true;
    }
    return true;
}

static void open_container(orvik_json *w, const char *name, bool object)
{
    if (!start_value(w, name))
        return;
    if (w->depth + 1 >= ORVIK_JSON_MAX_DEPTH) {
        w->failed = true;
        return;
    }
    put_char(w, object ? '{' : '[');
    ++w->depth;
    w->has_members[w->depth] = false;
    w->is_object[w->depth] = object;
}

static void close_container(orvik_json *w, bool object)
{
    if (w->failed)
        return;
    if (w->depth == 0 || w->is_object[w->depth] != object) {
        w->failed = true;
        return;
    }
    --w->depth;
    put_char(w, object ? '}' : ']');
}

void orvik_json_open_object(orvik_json *w, const char *name)
{
    open_container(w, name, true);
}

void orvik_json_close_object(orvik_json *w)
{
    close_container(w, true);
}

void orvik_json_open_array(orvik_json *w, const char *name)
{
    open_container(w, name, false);
}

void orvik_json_close_array(orvik_json *w)
{
    close_container(w, false);
}

void orvik_json_string(orvik_json *w, const char *name, const char *value)
{
    orvik_json_string_n(w, name, value, INT32_MAX);
}

void orvik_json_string_n(orvik_json *w, const char *name, const char *value, int length)
{
    if (start_value(w, name))
        write_escaped(w, value != nullptr ? value : "", length);
}

void orvik_json_int(orvik_json *w, const char *name, int64_t value)
{
    if (start_value(w, name))
        put_int(w, value);
}

void orvik_json_double(orvik_json *w, const char *name, double value)
{
    if (!start_value(w, name))
        return;
    if (!std::isfinite(value)) {
        put_text(w, "null");
        return;
    }
    char text[32];
    snprintf(text, sizeof text, "%.17g", value);
    put_text(w, text);
}

void orvik_json_float(orvik_json *w, const char *name, float value)
{
    if (!start_value(w, name))
        return;
    if (!std::isfinite(value)) {
        put_text(w, "null");
        return;
    }
    // Whole numbers (most rates) as integers; a float this small is exact in one.
    if (value > -1e15f && value < 1e15f) {
        const auto whole = static_cast<int64_t>(value);
        if (static_cast<float>(whole) == value && !(whole == 0 && std::signbit(value))) {
            put_int(w, whole);
            return;
        }
    }
    // Otherwise 9 significant digits, which always read back as the same
    // float (a shorter text would need a parser to check, and the static
    // program would carry one).
    char text[32];
    snprintf(text, sizeof text, "%.9g", static_cast<double>(value));
    put_text(w, text);
}

void orvik_json_bool(orvik_json *w, const char *name, bool value)
{
    if (start_value(w, name))
        put_text(w, value ? "true" : "false");
}

void orvik_json_null(orvik_json *w, const char *name)
{
    if (start_value(w, name))
        put_text(w, "null");
}
