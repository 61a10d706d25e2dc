// Linked into every coordinator test program: each test starts a pass of the
// main loop of its own, so a node one test left skipped (orvik_node_budget)
// is sent commands again in the next.
#include <gtest/gtest.h>

#include "orvik_node_budget.h"

namespace {

class NewPassPerTest : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo &) override { orvik_node_budget_new_pass(); }
};

const bool registered = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new NewPassPerTest);
    return true;
}();

} // namespace
