// Circular doubly linked list whose node is embedded in the record it links.
// Insertion is always at the front, so walks visit the newest record first.
#pragma once

#include <cstddef>

struct sa_list_head {
    sa_list_head *next;
    sa_list_head *prev;
};

inline void INIT_SA_LIST_HEAD(sa_list_head *node)
{
    node->next = node;
    node->prev = node;
}

// True when the list holds no element: the head links to itself.
inline bool sa_list_empty(const sa_list_head *head)
{
    return head->next == head;
}

// Links `new_node` between the adjacent nodes `prev` and `next`.
inline void sa_list_link_between(sa_list_head *new_node, sa_list_head *prev, sa_list_head *next)
{
    next->prev = new_node;
    new_node->next = next;
    new_node->prev = prev;
    prev->next = new_node;
}

inline void sa_list_add(sa_list_head *new_node, sa_list_head *head)
{
    sa_list_link_between(new_node, head, head->next);
}

// Makes `prev` and `next` adjacent, dropping whatever was between them.
inline void sa_list_join(sa_list_head *prev, sa_list_head *next)
{
    next->prev = prev;
    prev->next = next;
}

// Unlinks `node` from its list and detaches it (null links).
inline void sa_list_del(sa_list_head *node)
{
    sa_list_join(node->prev, node->next);
    node->next = nullptr;
    node->prev = nullptr;
}

// Record whose member `member` is `node` (container-of). Records that live in
// lists are standard-layout, so offsetof is well defined for them.
template <typename Record>
inline Record *sa_list_entry_at(sa_list_head *node, std::size_t offset)
{
    return reinterpret_cast<Record *>(reinterpret_cast<char *>(node) - offset);
}

#define SA_LIST_ENTRY(node, type, member) sa_list_entry_at<type>((node), offsetof(type, member))

// Forward walk: `pos` names each record in turn, newest first. The head is
// never converted to a record.
#define SA_LIST_FOR_EACH(pos, head, type, member)                                               \
    for (sa_list_head *pos##_node = (head)->next; pos##_node != (head); pos##_node = pos##_node->next) \
        if (type *pos = SA_LIST_ENTRY(pos##_node, type, member); true)

// Walk that tolerates unlinking and freeing `pos`: the successor is read first.
#define SA_LIST_FOR_EACH_SAFE(pos, head, type, member)                                          \
    for (sa_list_head *pos##_node = (head)->next, *pos##_next = pos##_node->next;                 \
         pos##_node != (head); pos##_node = pos##_next, pos##_next = pos##_node->next)           \
        if (type *pos = SA_LIST_ENTRY(pos##_node, type, member); true)
