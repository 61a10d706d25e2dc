#include "orvik_json.h"

#include <cinttypes>
#include <cmath>
#include <cstring>

// Token kinds as recorded in a digest.
enum : unsigned char {
    DIGEST_OPEN_OBJECT = 1,
    DIGEST_OPEN_ARRAY,
    DIGEST_CLOSE,
    DIGEST_STRING,
    DIGEST_INT,
    DIGEST_DOUBLE,
    DIGEST_TRUE,
    DIGEST_FALSE,
    DIGEST_NULL,
    DIGEST_BYTES,
};

void orvik_json_begin(orvik_json *w, FILE *file)
{
    *w = orvik_json{};
    w->file = file;
}

void orvik_json_begin_digest(orvik_json *w, orvik_json_digest *digest)
{
    *w = orvik_json{};
    w->digest = digest;
    digest->length = 0;
    digest->staged = 0;
    digest->changed = !digest->previous_valid;
    digest->overflow = false;
}

void orvik_json_begin_inside_object(orvik_json *w, FILE *file)
{
    orvik_json_begin(w, file);
    w->has_members[0] = true;
    w->depth = 1;
    w->is_object[1] = true;
    w->has_members[1] = true;
}

void orvik_json_digest_forget(orvik_json_digest *digest)
{
    digest->previous_valid = false;
}

static void commit(orvik_json_digest *d, const void *bytes, std::size_t count)
{
    if (d->overflow)
        return;
    if (count > d->capacity - d->length) {
        d->overflow = true;
        d->changed = true;
        return;
    }
    // Compared only until the first difference; from there on it is new.
    // While nothing differs the bytes in place are already these.
    if (d->changed || d->length + count > d->previous_length ||
        std::memcmp(d->data + d->length, bytes, count) != 0) {
        d->changed = true;
        std::memcpy(d->data + d->length, bytes, count);
    }
    d->length += count;
}

static void flush(orvik_json_digest *d)
{
    if (d->staged > 0) {
        commit(d, d->stage, d->staged);
        d->staged = 0;
    }
}

// Tokens are small: they are gathered and compared a stage at a time.
static void record(orvik_json_digest *d, const void *bytes, std::size_t count)
{
    if (count > sizeof d->stage - d->staged) {
        flush(d);
        if (count > sizeof d->stage) {
            commit(d, bytes, count);
            return;
        }
    }
    std::memcpy(d->stage + d->staged, bytes, count);
    d->staged += count;
}

// A token's kind and, for a member of an object, its name: by its address, as
// names are literals. Where a name stands follows from the tokens before it,
// so array elements need none.
static void record_token(orvik_json_digest *d, unsigned char kind, const char *name)
{
    unsigned char token[1 + sizeof name];
    token[0] = kind;
    std::size_t length = 1;
    if (name != nullptr) {
        std::memcpy(token + 1, &name, sizeof name);
        length += sizeof name;
    }
    record(d, token, length);
}

int orvik_json_end(orvik_json *w)
{
    const bool complete = !w->failed && w->depth == 0;
    if (w->digest != nullptr) {
        orvik_json_digest *d = w->digest;
        flush(d);
        if (d->length != d->previous_length)
            d->changed = true;
        d->previous_length = d->length;
        d->previous_valid = complete && !d->overflow;
        return complete && !d->overflow ? 0 : -1;
    }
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

// Starts a value: the separating comma and the member name, or the token's
// kind and name in a digest. false when the writer cannot take a value here.
static bool start_value(orvik_json *w, const char *name, unsigned char kind)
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
        if (w->file != nullptr) {
            if (w->has_members[level])
                fputc(',', w->file);
            if (in_object) {
                write_escaped(w->file, name, INT32_MAX);
                fputc(':', w->file);
            }
        }
        w->has_members[level] = true;
    }
    if (w->digest != nullptr)
        record_token(w->digest, kind, name);
    return true;
}

static void open_container(orvik_json *w, const char *name, bool object)
{
    if (!start_value(w, name, object ? DIGEST_OPEN_OBJECT : DIGEST_OPEN_ARRAY))
        return;
    if (w->depth + 1 >= ORVIK_JSON_MAX_DEPTH) {
        w->failed = true;
        return;
    }
    if (w->file != nullptr)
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
    if (w->file != nullptr)
        fputc(object ? '}' : ']', w->file);
    if (w->digest != nullptr)
        record_token(w->digest, DIGEST_CLOSE, nullptr);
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
    if (!start_value(w, name, DIGEST_STRING))
        return;
    const char *text = value != nullptr ? value : "";
    if (w->file != nullptr)
        write_escaped(w->file, text, length);
    if (w->digest != nullptr) {
        record(w->digest, text, strnlen(text, length > 0 ? static_cast<std::size_t>(length) : 0));
        // The end, so that "ab","c" and "a","bc" differ.
        record(w->digest, "", 1);
    }
}

void orvik_json_int(orvik_json *w, const char *name, int64_t value)
{
    if (!start_value(w, name, DIGEST_INT))
        return;
    if (w->file != nullptr)
        fprintf(w->file, "%" PRId64, value);
    if (w->digest != nullptr)
        record(w->digest, &value, sizeof value);
}

void orvik_json_double(orvik_json *w, const char *name, double value)
{
    if (!start_value(w, name, DIGEST_DOUBLE))
        return;
    if (w->file != nullptr) {
        if (!std::isfinite(value))
            fputs("null", w->file);
        else
            fprintf(w->file, "%.17g", value);
    }
    if (w->digest != nullptr)
        record(w->digest, &value, sizeof value);
}

void orvik_json_bool(orvik_json *w, const char *name, bool value)
{
    if (!start_value(w, name, value ? DIGEST_TRUE : DIGEST_FALSE))
        return;
    if (w->file != nullptr)
        fputs(value ? "true" : "false", w->file);
}

void orvik_json_null(orvik_json *w, const char *name)
{
    if (start_value(w, name, DIGEST_NULL) && w->file != nullptr)
        fputs("null", w->file);
}

void orvik_json_digest_bytes(orvik_json *w, const char *name, const void *bytes, std::size_t count)
{
    if (w->digest == nullptr || !start_value(w, name, DIGEST_BYTES))
        return;
    record(w->digest, bytes, count);
}
