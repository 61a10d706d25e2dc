// The bounded JSON writer: exact output of a small document, escaping,
// numbers JSON cannot hold, floats in their shortest text, and misuse that
// must mark the document failed.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>
#include <limits>
#include <string>

#include "orvik_json.h"

namespace {

// Runs `build` on a writer over a memory file; the text and orvik_json_end's result.
std::pair<std::string, int> written(const std::function<void(orvik_json *)> &build)
{
    // open_memstream fills in both variables, and they are dependable only after a flush or close.
    char *buffer = nullptr;
    size_t size = 0;
    FILE *file = open_memstream(&buffer, &size);
    orvik_json w{};
    orvik_json_begin(&w, file);
    build(&w);
    int result = orvik_json_end(&w);
    // Closing settles the buffer and its size, so the text is taken afterwards; the memory then
    // still has to be freed here.
    fclose(file);
    std::string text(buffer, size);
    free(buffer);
    return {text, result};
}

TEST(Json, DocumentWithEveryKindOfValue)
{
    auto [text, result] = written([](orvik_json *w) {
        orvik_json_open_object(w, nullptr);
        // Quote, backslash and control characters are escaped, and so are 0x7f and 0xe9, which
        // keeps the output plain ASCII. The slash stays as it is; being no hex digit, it also ends
        // the \xe9 escape in this literal.
        orvik_json_string(w, "s", "a\"b\\c\n\r\t\x01\x7f\xe9/");
        // Only the first 3 of the 6 bytes may appear, so the length counts and not the terminator.
        orvik_json_string_n(w, "cut", "abcdef", 3);
        // This is -(2^53 + 1), which a double cannot hold; the exact digits show that integers do
        // not pass through one.
        orvik_json_int(w, "i", -9007199254740993LL);
        orvik_json_double(w, "d", 1234.5);
        // JSON has no text for NaN or infinity, so both are expected as null.
        orvik_json_double(w, "nan", std::nan(""));
        orvik_json_double(w, "inf", std::numeric_limits<double>::infinity());
        orvik_json_bool(w, "t", true);
        orvik_json_null(w, "n");
        // Array items take a null name. The empty object and array inside check that commas are
        // right around containers without members.
        orvik_json_open_array(w, "a");
        orvik_json_int(w, nullptr, 1);
        orvik_json_open_object(w, nullptr);
        orvik_json_close_object(w);
        orvik_json_open_array(w, nullptr);
        orvik_json_close_array(w);
        orvik_json_close_array(w);
        orvik_json_close_object(w);
    });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(text, "{\"s\":\"a\\\"b\\\\c\\n\\r\\t\\u0001\\u007f\\u00e9/\",\"cut\":\"abc\","
                    "\"i\":-9007199254740993,\"d\":1234.5,\"nan\":null,\"inf\":null,\"t\":true,\"n\":null,"
                    "\"a\":[1,{},[]]}\n");
}

TEST(Json, MisuseMarksTheDocumentFailed)
{
    struct Case {
        const char *name;
        std::function<void(orvik_json *)> build;
    } cases[] = {
        {"left open", [](orvik_json *w) { orvik_json_open_object(w, nullptr); }},
        {"closed twice",
         [](orvik_json *w) {
             // One closer too many: the second finds nothing open.
             orvik_json_open_array(w, nullptr);
             orvik_json_close_array(w);
             orvik_json_close_array(w);
         }},
        {"wrong closer",
         [](orvik_json *w) {
             orvik_json_open_object(w, nullptr);
             orvik_json_close_array(w);
         }},
        {"member without a name",
         [](orvik_json *w) {
             // The object is properly closed, so the missing name is the only thing that can fail
             // the document.
             orvik_json_open_object(w, nullptr);
             orvik_json_int(w, nullptr, 1);
             orvik_json_close_object(w);
         }},
        {"array item with a name",
         [](orvik_json *w) {
             orvik_json_open_array(w, nullptr);
             orvik_json_int(w, "x", 1);
             orvik_json_close_array(w);
         }},
        {"two top-level values",
         [](orvik_json *w) {
             // A single bare value is a valid document, as the float test shows; it is the second
             // one that fails.
             orvik_json_int(w, nullptr, 1);
             orvik_json_int(w, nullptr, 2);
         }},
        {"deeper than the stack",
         [](orvik_json *w) {
             // Opens one array more than the limit and closes as many, so that the depth is at
             // fault and not an unclosed array.
             for (int i = 0; i < ORVIK_JSON_MAX_DEPTH + 1; ++i)
                 orvik_json_open_array(w, nullptr);
             for (int i = 0; i < ORVIK_JSON_MAX_DEPTH + 1; ++i)
                 orvik_json_close_array(w);
         }},
    };
    for (const Case &c : cases)
        EXPECT_EQ(written(c.build).second, -1) << c.name;
}

// A float is written as a text that reads back as the same float: whole
// numbers as integers, others with 9 significant digits (not the 17 of the
// double it widens to, 1234.56005859375).
TEST(Json, FloatsInTheirShortestText)
{
    // The expected texts have trailing zeros dropped: 500.25 stays short, while 0.1f needs all
    // nine digits and becomes 0.100000001.
    struct Case {
        float value;
        const char *text;
    } cases[] = {
        {1234.56f, "1234.56006"},
        {0.1f, "0.100000001"},
        {2400000.0f, "2400000"},
        {1195679.0f, "1195679"},
        {16777217.0f, "16777216"},       // beyond a float's integers: the float it holds
        {123456.789f, "123456.789"},
        {-250.5f, "-250.5"},
        {3.4028235e38f, "3.40282347e+38"},
        {1e-45f, "1.40129846e-45"},      // the smallest denormal
        {0.000123456791f, "0.00012345679"},
        {-0.0f, "-0"},
        {500.25f, "500.25"},
        {std::numeric_limits<float>::quiet_NaN(), "null"},
        {-std::numeric_limits<float>::infinity(), "null"},
    };
    for (const Case &c : cases) {
        auto [text, result] = written([&](orvik_json *w) { orvik_json_float(w, nullptr, c.value); });
        EXPECT_EQ(result, 0);
        // Compares the exact text, which also checks the sign of -0; the numeric comparison below
        // treats -0 and 0 as equal.
        EXPECT_EQ(text, std::string(c.text) + "\n") << c.text;
        // NaN and infinity are written as null, which has no number to read back.
        if (std::isfinite(c.value)) {
            // strtof stops at the line feed that ends the document.
            EXPECT_EQ(std::strtof(text.c_str(), nullptr), c.value) << c.text << ": reads back as the same float";
        }
    }
}

} // namespace
