// Range-checked integer reading (decimal, hexadecimal, 64-bit), MAC text validation, and the line and
// field cutters the reply and discovery parsers walk their texts with.
#include <climits>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "orvik_text.h"

namespace {

// Runs the text readers and cutters over tables of inputs and checks the result, the value stored
// and the place where reading stopped. That stop position matters as much as the value, because a
// parser goes on from there with its next literal or field. The integer readers report it through
// an end pointer, while the line, field and word cutters move the caller's cursor.
TEST(ScanInt, ReadsLikePercentDWithoutOverflow)
{
    struct Case {
        const char *text;
        // 1 is a number read, 0 is no number at all, and -1 is a number out of range. In the last
        // case the value is held at the nearest limit and the digits are still consumed:
        // "2147483648" gives INT32_MAX and 10 characters.
        int result;
        int32_t value;
        size_t consumed;
    } cases[] = {
        {"42", 1, 42, 2},
        {"  -7,rest", 1, -7, 4},
        {"+5", 1, 5, 2},
        {"12abc", 1, 12, 2},
        {"2147483647", 1, INT32_MAX, 10},
        {"-2147483648", 1, INT32_MIN, 11},
        {"2147483648", -1, INT32_MAX, 10},
        {"-2147483649", -1, INT32_MIN, 11},
        {"99999999999999999999999", -1, INT32_MAX, 23},
        {"abc", 0, 0, 0},
        {"", 0, 0, 0},
        {"-", 0, 0, 0},
    };
    for (const auto &c : cases) {
        int32_t value = 0;
        const char *end = nullptr;
        EXPECT_EQ(orvik_scan_int(c.text, &value, &end), c.result) << c.text;
        // With result 0 there is no number to compare, but the end pointer must still stand at the
        // start of the text, even after a lone sign.
        if (c.result != 0) {
            EXPECT_EQ(value, c.value) << c.text;
        }
        EXPECT_EQ(static_cast<size_t>(end - c.text), c.consumed) << c.text;
    }
}

TEST(ScanHex, ReadsLikePercentXIntoThirtyTwoBits)
{
    // Eight digits fill all 32 bits, so "ffffffff" comes back as -1 in the signed value.
    // "100000000" needs a ninth digit and is refused with nothing consumed, where the decimal
    // reader would hold the value at its limit.
    struct Case {
        const char *text;
        bool read;
        int32_t value;
        size_t consumed;
    } cases[] = {
        {"3", true, 3, 1},
        {" 0x1f,", true, 0x1f, 5},
        {"0XaB", true, 0xab, 4},
        {"ffffffff", true, -1, 8},
        {"0x", true, 0, 1}, // "0" read, the "x" left, as "%x" does
        {"100000000", false, 0, 0},
        {"g", false, 0, 0},
        {"", false, 0, 0},
    };
    for (const auto &c : cases) {
        int32_t value = 0;
        const char *end = nullptr;
        EXPECT_EQ(orvik_scan_hex(c.text, &value, &end), c.read) << c.text;
        // Refused texts are compared too: they expect the 0 set above.
        EXPECT_EQ(value, c.value) << c.text;
        EXPECT_EQ(static_cast<size_t>(end - c.text), c.consumed) << c.text;
    }
}

// Out of range is a plain refusal here: "9223372036854775808" is one above LLONG_MAX and consumes
// nothing. A fraction is no error, as "8.0" reads 8 and leaves ".0" to the caller.
TEST(ScanInt64, ReadsLikePercentLldWithRangeCheck)
{
    struct Case {
        const char *text;
        bool read;
        long long value;
        size_t consumed;
    } cases[] = {
        {"8.0", true, 8, 1},
        {" -12", true, -12, 4},
        {"9223372036854775807", true, LLONG_MAX, 19},
        {"-9223372036854775808", true, LLONG_MIN, 20},
        {"9223372036854775808", false, 0, 0},
        {"+", false, 0, 0},
        {"x1", false, 0, 0},
    };
    for (const auto &c : cases) {
        long long value = 0;
        const char *end = nullptr;
        EXPECT_EQ(orvik_scan_int64(c.text, &value, &end), c.read) << c.text;
        EXPECT_EQ(value, c.value) << c.text;
        EXPECT_EQ(static_cast<size_t>(end - c.text), c.consumed) << c.text;
    }
}

TEST(CopyText, IsBoundedByTheDestination)
{
    char small[6];
    // Six bytes hold five characters and the terminator. The return value is the number copied, 5,
    // and not the source length, 10.
    EXPECT_EQ(orvik_copy_text(small, sizeof small, "abcdefghij"), 5u);
    EXPECT_STREQ(small, "abcde");
    // A null source counts as empty text and overwrites what the buffer held before.
    EXPECT_EQ(orvik_copy_text(small, sizeof small, nullptr), 0u);
    EXPECT_STREQ(small, "");
}

TEST(MacText, AcceptsOnlySixColonSeparatedHexPairs)
{
    EXPECT_TRUE(orvik_is_mac_text("a0:b1:c2:d3:e4:f5"));
    EXPECT_TRUE(orvik_is_mac_text("A0:B1:C2:D3:E4:F5"));
    // The whole text must match: a missing digit, another separator, a letter beyond f, or
    // characters after a complete address are each enough to refuse it.
    for (const char *bad : {"a0:b1:c2:d3:e4:f", "a0:b1:c2:d3:e4:f5:", "a0-b1-c2-d3-e4-f5", "g0:b1:c2:d3:e4:f5",
                            "a0:b1:c2:d3:e4;f5", "a0:b1:c2:d3:e4:f5;reboot", "", "$(reboot):::::"})
        EXPECT_FALSE(orvik_is_mac_text(bad)) << bad;
    EXPECT_FALSE(orvik_is_mac_text(nullptr));
}

TEST(CutLine, YieldsOnlyLinesEndedByALineFeed)
{
    struct Case {
        const char *text;
        std::vector<std::string> lines;
        const char *rest; // where the cursor stops
    } cases[] = {
        {"a\nbb\n", {"a", "bb"}, ""},
        {"a\nlast without feed", {"a"}, "last without feed"},
        {"\n\nx\n", {"", "", "x"}, ""},
        {"no feed at all", {}, "no feed at all"},
        {"", {}, ""},
    };
    for (const Case &c : cases) {
        // The cutter takes a cursor to writable text, so it works on a copy and not on the
        // literal.
        std::string buffer = c.text;
        char *cursor = buffer.data();
        std::vector<std::string> lines;
        // An unfinished last line ends the loop just as the end of the text does. For "a\nlast
        // without feed" one line comes out and the cursor stays on "last without feed".
        for (char *line = orvik_cut_line(&cursor); line != nullptr; line = orvik_cut_line(&cursor))
            lines.push_back(line);
        EXPECT_EQ(lines, c.lines) << c.text;
        EXPECT_STREQ(cursor, c.rest) << c.text;
    }
    // A null cursor has no lines and gives null at once.
    char *none = nullptr;
    EXPECT_EQ(orvik_cut_line(&none), nullptr);
}

TEST(ScanField, ReadsUpToTheCommaWithinTheWidth)
{
    struct Case {
        const char *text;
        // The width leaves out the terminator, so the output buffer needs at least width + 1
        // bytes; the 32 below cover the 15 used here.
        std::size_t width;
        bool read;
        const char *field;
        const char *rest;
    } cases[] = {
        {"192.168.1.20,aa", 15, true, "192.168.1.20", ",aa"},
        {"whole text", 15, true, "whole text", ""},
        // The width ends the field; the caller's next literal then fails.
        {"1234567890123456,x", 15, true, "123456789012345", "6,x"},
        {",starts with comma", 15, false, "untouched", ",starts with comma"},
        {"", 15, false, "untouched", ""},
    };
    for (const Case &c : cases) {
        // The marker text shows that a failed read writes nothing to the output.
        char out[32] = "untouched";
        const char *cursor = c.text;
        EXPECT_EQ(orvik_scan_field(&cursor, out, c.width), c.read) << c.text;
        EXPECT_STREQ(out, c.field) << c.text;
        EXPECT_STREQ(cursor, c.rest) << c.text;
    }
}

TEST(ScanWord, ReadsLikePercentSWithinTheWidth)
{
    // Leading white space is skipped only as part of a successful read: "  br-lan trailing" leaves
    // " trailing", but a text of nothing but white space leaves the cursor where it was.
    struct Case {
        const char *text;
        std::size_t width;
        bool read;
        const char *word;
        const char *rest;
    } cases[] = {
        {"  br-lan trailing", 9, true, "br-lan", " trailing"},
        {"a0:b1:c2:d3:e4:f5\n", 17, true, "a0:b1:c2:d3:e4:f5", "\n"},
        // The width cuts the word; the rest stays for the next field.
        {"a-very-long-interface", 9, true, "a-very-lo", "ng-interface"},
        {" \t\r\n", 9, false, "untouched", " \t\r\n"},
        {"", 9, false, "untouched", ""},
    };
    for (const Case &c : cases) {
        char out[32] = "untouched";
        const char *cursor = c.text;
        EXPECT_EQ(orvik_scan_word(&cursor, out, c.width), c.read) << c.text;
        EXPECT_STREQ(out, c.word) << c.text;
        EXPECT_STREQ(cursor, c.rest) << c.text;
    }
}

} // namespace
