// The bounded JSON writer: exact output of a small document, escaping,
// numbers JSON cannot hold, misuse that must mark the document failed, and
// the digest that tells whether a document changed without writing it.
#include <array>
#include <cmath>
#include <cstdio>
#include <functional>
#include <gtest/gtest.h>
#include <limits>
#include <string>

#include "orvik_json.h"

namespace {

// Runs `build` on a writer over a memory file; the text and orvik_json_end's result.
std::pair<std::string, int> written(const std::function<void(orvik_json *)> &build)
{
    char *buffer = nullptr;
    size_t size = 0;
    FILE *file = open_memstream(&buffer, &size);
    orvik_json w{};
    orvik_json_begin(&w, file);
    build(&w);
    int result = orvik_json_end(&w);
    fclose(file);
    std::string text(buffer, size);
    free(buffer);
    return {text, result};
}

TEST(Json, DocumentWithEveryKindOfValue)
{
    auto [text, result] = written([](orvik_json *w) {
        orvik_json_open_object(w, nullptr);
        orvik_json_string(w, "s", "a\"b\\c\n\r\t\x01\x7f\xe9/");
        orvik_json_string_n(w, "cut", "abcdef", 3);
        orvik_json_int(w, "i", -9007199254740993LL);
        orvik_json_double(w, "d", 1234.5);
        orvik_json_double(w, "nan", std::nan(""));
        orvik_json_double(w, "inf", std::numeric_limits<double>::infinity());
        orvik_json_bool(w, "t", true);
        const int raw[2] = {1, 2};
        orvik_json_digest_bytes(w, "raw", raw, sizeof raw); // the digest's alone
        orvik_json_null(w, "n");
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
             orvik_json_int(w, nullptr, 1);
             orvik_json_int(w, nullptr, 2);
         }},
        {"deeper than the stack",
         [](orvik_json *w) {
             for (int i = 0; i < ORVIK_JSON_MAX_DEPTH + 1; ++i)
                 orvik_json_open_array(w, nullptr);
             for (int i = 0; i < ORVIK_JSON_MAX_DEPTH + 1; ++i)
                 orvik_json_close_array(w);
         }},
    };
    for (const Case &c : cases)
        EXPECT_EQ(written(c.build).second, -1) << c.name;
}

// A writer continuing an object written before starts with a comma.
TEST(Json, MembersContinuingAnObject)
{
    char *buffer = nullptr;
    size_t size = 0;
    FILE *file = open_memstream(&buffer, &size);
    orvik_json w{};
    orvik_json_begin_inside_object(&w, file);
    orvik_json_open_object(&w, "m");
    orvik_json_int(&w, "u", 7);
    orvik_json_close_object(&w);
    EXPECT_FALSE(w.failed);
    fclose(file);
    EXPECT_EQ(std::string(buffer, size), R"(,"m":{"u":7})");
    free(buffer);
}

// A small document whose values come from `v`.
struct Values {
    std::string text = "ab";
    std::string second = "c";
    int64_t number = 5;
    double real = 0.5;
    bool flag = true;
    bool with_null = false;
    int items = 2;
    std::array<int, 3> raw{1, 2, 3};
};

void document(orvik_json *w, const Values &v)
{
    orvik_json_open_object(w, nullptr);
    orvik_json_string(w, "t", v.text.c_str());
    orvik_json_string(w, "u", v.second.c_str());
    orvik_json_int(w, "i", v.number);
    orvik_json_double(w, "d", v.real);
    orvik_json_bool(w, "b", v.flag);
    orvik_json_digest_bytes(w, "r", v.raw.data(), sizeof v.raw);
    if (v.with_null)
        orvik_json_null(w, "n");
    orvik_json_open_array(w, "a");
    for (int k = 0; k < v.items; ++k)
        orvik_json_int(w, nullptr, k);
    orvik_json_close_array(w);
    orvik_json_close_object(w);
}

// One walk over `digest`: whether it counted as changed, and orvik_json_end's result.
std::pair<bool, int> digest_walk(orvik_json_digest *digest, const Values &v)
{
    orvik_json w{};
    orvik_json_begin_digest(&w, digest);
    document(&w, v);
    const int result = orvik_json_end(&w);
    return {digest->changed, result};
}

TEST(JsonDigest, EveryChangedValueIsSeenAndTheSameDocumentIsNot)
{
    struct Case {
        const char *name;
        std::function<void(Values *)> change;
    } cases[] = {
        {"text", [](Values *v) { v->text = "ac"; }},
        {"text moved between members", [](Values *v) { v->text = "a", v->second = "bc"; }},
        {"number", [](Values *v) { v->number = 6; }},
        {"real", [](Values *v) { v->real = 0.25; }},
        {"flag", [](Values *v) { v->flag = false; }},
        {"one more member", [](Values *v) { v->with_null = true; }},
        {"one item fewer", [](Values *v) { v->items = 1; }},
        {"one item more", [](Values *v) { v->items = 3; }},
        {"raw bytes", [](Values *v) { v->raw[2] = 4; }},
    };
    std::array<unsigned char, 512> data{};
    for (const Case &c : cases) {
        orvik_json_digest digest{data.data(), data.size(), 0, 0, false, false, false, {}, 0};
        const Values base;
        EXPECT_EQ(digest_walk(&digest, base), std::make_pair(true, 0)) << c.name << ": the first walk";
        EXPECT_EQ(digest_walk(&digest, base), std::make_pair(false, 0)) << c.name << ": the same again";
        Values changed = base;
        c.change(&changed);
        EXPECT_EQ(digest_walk(&digest, changed), std::make_pair(true, 0)) << c.name;
        EXPECT_EQ(digest_walk(&digest, changed), std::make_pair(false, 0)) << c.name << ": settled";
        EXPECT_EQ(digest_walk(&digest, base), std::make_pair(true, 0)) << c.name << ": back";
        orvik_json_digest_forget(&digest);
        EXPECT_EQ(digest_walk(&digest, base), std::make_pair(true, 0)) << c.name << ": forgotten";
    }
}

TEST(JsonDigest, DocumentLargerThanTheDigestNeverCountsAsUnchanged)
{
    std::array<unsigned char, 64> data{};
    orvik_json_digest digest{data.data(), data.size(), 0, 0, false, false, false, {}, 0};
    Values large;
    large.items = 40;
    for (int walk = 0; walk < 2; ++walk) {
        EXPECT_EQ(digest_walk(&digest, large), std::make_pair(true, -1)) << walk;
        EXPECT_TRUE(digest.overflow);
        EXPECT_LE(digest.length, data.size());
    }
}

} // namespace
