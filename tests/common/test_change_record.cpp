// The change record: a walk over records tells whether they are as the
// previous walk left them.
#include <array>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "orvik_change_record.h"

namespace {

// One walk adding each piece in turn: whether it counted as changed.
bool walk(orvik_change_record *record, const std::vector<std::string> &pieces)
{
    orvik_change_begin(record);
    for (const std::string &piece : pieces)
        orvik_change_add(record, piece.data(), piece.size());
    return orvik_change_end(record);
}

TEST(ChangeRecord, EveryChangeIsSeenAndTheSameWalkIsNot)
{
    const std::vector<std::string> base = {"ab", "cd", "ef"};
    const struct Case {
        const char *name;
        std::vector<std::string> changed;
        bool counts;
    } cases[] = {
        {"a byte of the last piece", {"ab", "cd", "eg"}, true},
        {"a byte of the first piece", {"xb", "cd", "ef"}, true},
        {"one piece fewer", {"ab", "cd"}, true},
        {"one piece more", {"ab", "cd", "ef", "gh"}, true},
        // The record is its bytes: callers add records of fixed size.
        {"the same bytes in other pieces", {"ab", "cde", "f"}, false},
    };
    for (const Case &c : cases) {
        std::array<unsigned char, 64> data{};
        orvik_change_record record{data.data(), data.size(), 0, 0, false, false, false};
        EXPECT_TRUE(walk(&record, base)) << c.name << ": the first walk";
        EXPECT_FALSE(walk(&record, base)) << c.name << ": the same again";
        EXPECT_EQ(walk(&record, c.changed), c.counts) << c.name;
        EXPECT_FALSE(walk(&record, c.changed)) << c.name << ": settled";
        EXPECT_EQ(walk(&record, base), c.counts) << c.name << ": back";
    }
}

// A walk that does not fit never counts as unchanged, nor does the one after
// it, and nothing is written beyond the buffer.
TEST(ChangeRecord, WalkLargerThanTheBufferAlwaysCountsAsChanged)
{
    std::array<unsigned char, 8 + 4> data{};
    data[8] = data[9] = data[10] = data[11] = 0x5a;
    orvik_change_record record{data.data(), 8, 0, 0, false, false, false};
    const std::vector<std::string> large = {"abcdef", "ghij"};
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(walk(&record, large)) << i;
        EXPECT_TRUE(record.overflow);
    }
    EXPECT_TRUE(walk(&record, {"abc"})) << "the first walk that fits after one that did not";
    EXPECT_FALSE(walk(&record, {"abc"}));
    EXPECT_EQ(data[8], 0x5a);
    EXPECT_EQ(data[11], 0x5a);
}

} // namespace
