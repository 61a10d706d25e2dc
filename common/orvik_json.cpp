#include "orvik_json.h"

#include <cinttypes>
#include <cmath>
#include <cstdlib>
#include <cstring>

void orvik_json_begin(orvik_json *w, FILE *file)
{
    *w = orvik_json{};
    w->file = file;
}

int orvik_json_end(orvik_json *w)
{
    const bool complete = !w->failed && w->depth == 0;
    if (!complete)
        return -1;
    fputc('\n', w->file);
    return 0;
}

static void write_escaped(FILE *file, const char *text, int length)
{
    fputc('"', file);
    for (int i = 0; i < length && text[i] != '\0'; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        switch (c) {
        case '"': fputs("\\\"", file); break;
        case '\\': fputs("\\\\", file); break;
        case '\n': fputs("\\n", file); break;
        case '\r': fputs("\\r", file); break;
        case '\t': fputs("\\t", file); break;
        default:
            // Node texts are ASCII; any other byte is written as the code
            // point of the same number, so the file stays valid UTF-8 and
            // strict readers accept it whatever a node sent.
            if (c < 0x20 || c >= 0x7f)
                fprintf(file, "\\u%04x", static_cast<unsigned>(c));
            else
                fputc(c, file);
        }
    }
    fputc('"', file);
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
            fputc(',', w->file);
        if (in_object) {
            write_escaped(w->file, name, INT32_MAX);
            fputc(':', w->file);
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
    fputc(object ? '{' : '[', w->file);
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
    fputc(object ? '}' : ']', w->file);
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
        write_escaped(w->file, value != nullptr ? value : "", length);
}

void orvik_json_int(orvik_json *w, const char *name, int64_t value)
{
    if (start_value(w, name))
        fprintf(w->file, "%" PRId64, value);
}

void orvik_json_double(orvik_json *w, const char *name, double value)
{
    if (!start_value(w, name))
        return;
    if (!std::isfinite(value))
        fputs("null", w->file);
    else
        fprintf(w->file, "%.17g", value);
}

void orvik_json_float(orvik_json *w, const char *name, float value)
{
    if (!start_value(w, name))
        return;
    if (!std::isfinite(value)) {
        fputs("null", w->file);
        return;
    }
    char text[48];
    // Whole numbers (most rates) as they are; otherwise 9 significant digits
    // always read back as the same float, and fewer often do.
    if (std::fabs(value) < 1e15f && value == std::trunc(value)) {
        snprintf(text, sizeof text, "%.0f", static_cast<double>(value));
        fputs(text, w->file);
        return;
    }
    for (int digits = 6; digits <= 9; ++digits) {
        snprintf(text, sizeof text, "%.*g", digits, static_cast<double>(value));
        if (digits == 9 || std::strtof(text, nullptr) == value)
            break;
    }
    fputs(text, w->file);
}

void orvik_json_bool(orvik_json *w, const char *name, bool value)
{
    if (start_value(w, name))
        fputs(value ? "true" : "false", w->file);
}

void orvik_json_null(orvik_json *w, const char *name)
{
    if (start_value(w, name))
        fputs("null", w->file);
}
