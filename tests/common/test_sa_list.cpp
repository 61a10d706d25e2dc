// The intrusive list: front insertion order, unlinking, and walks.
#include <gtest/gtest.h>
#include <vector>

#include "sa_list.h"

namespace {

// Runs the intrusive list through insertion, removal and walks, with links that live inside the
// items, so nothing is allocated or freed by the list. The results are read both forwards and
// backwards, because a removal that repairs only one direction would still look right in the
// other. The head is a bare link that closes the ring: an empty list is a head that points at
// itself.
struct item {
    int value;
    sa_list_head list;
};

std::vector<int> walk(sa_list_head *head)
{
    std::vector<int> values;
    SA_LIST_FOR_EACH(entry, head, item, list)
    values.push_back(entry->value);
    return values;
}

// Follows the prev links, which the forward walk does not check. The loop stops on reaching the
// head before converting it, since the head is not embedded in an item.
std::vector<int> walk_backwards(sa_list_head *head)
{
    std::vector<int> values;
    for (sa_list_head *node = head->prev; node != head; node = node->prev)
        values.push_back(SA_LIST_ENTRY(node, item, list)->value);
    return values;
}

class List : public ::testing::Test {
  protected:
    sa_list_head head;
    // items[i] holds the value i + 1, so a removal by index 3 takes out the value 4.
    item items[4] = {{1, {}}, {2, {}}, {3, {}}, {4, {}}};
    void SetUp() override
    {
        INIT_SA_LIST_HEAD(&head);
        for (item &i : items)
            INIT_SA_LIST_HEAD(&i.list);
    }
};

TEST_F(List, NewestComesFirst)
{
    sa_list_add(&items[0].list, &head);
    sa_list_add(&items[1].list, &head);
    sa_list_add(&items[2].list, &head);
    EXPECT_EQ(walk(&head), (std::vector<int>{3, 2, 1}));
    EXPECT_EQ(walk_backwards(&head), (std::vector<int>{1, 2, 3}));
}

TEST_F(List, UnlinkingTheOnlyElementEmptiesTheList)
{
    EXPECT_TRUE(sa_list_empty(&head));
    sa_list_add(&items[0].list, &head);
    EXPECT_FALSE(sa_list_empty(&head));
    sa_list_del(&items[0].list);
    EXPECT_TRUE(sa_list_empty(&head));
    EXPECT_EQ(head.next, &head);
    EXPECT_EQ(head.prev, &head);
    // A removed element gets null links, unlike a freshly initialised one, which points at itself.
    EXPECT_EQ(items[0].list.next, nullptr);
    EXPECT_EQ(items[0].list.prev, nullptr);
}

TEST_F(List, UnlinkingKeepsTheRingIntact)
{
    struct Case {
        int remove_index;
        std::vector<int> expected;
    } cases[] = {
        {3, {3, 2, 1}}, // first element (newest)
        {1, {4, 3, 1}}, // a middle element
        {0, {4, 3, 2}}, // last element (oldest)
    };
    for (const Case &c : cases) {
        // The case before left three items linked and one with null links, so the head and the
        // items are initialised again by hand.
        SetUp();
        for (item &i : items)
            sa_list_add(&i.list, &head);
        sa_list_del(&items[c.remove_index].list);
        EXPECT_EQ(walk(&head), c.expected) << "removing " << items[c.remove_index].value;
        std::vector<int> reversed(c.expected.rbegin(), c.expected.rend());
        EXPECT_EQ(walk_backwards(&head), reversed);
    }
}

TEST_F(List, RemovingWalkVisitsEachElementOnce)
{
    for (item &i : items)
        sa_list_add(&i.list, &head);
    std::vector<int> visited;
    // The body clears the links of the element it stands on, so the walk must have fetched the
    // next element beforehand.
    SA_LIST_FOR_EACH_SAFE(entry, &head, item, list)
    {
        visited.push_back(entry->value);
        sa_list_del(&entry->list);
    }
    EXPECT_EQ(visited, (std::vector<int>{4, 3, 2, 1}));
    EXPECT_EQ(head.next, &head);
    EXPECT_EQ(head.prev, &head);
}

} // namespace
