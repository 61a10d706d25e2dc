/*
 * Keeps a table of node standings for the current pass, searched one by one by address. A node
 * gets an entry only once something is reported about it, so a missing entry reads as unheard.
 * Answers and failed commands then move it on until the next reset.
 */
#include "orvik_node_budget.h"

#include <cstring>

#include "orvik_text.h"

struct budget_entry {
    char ip[ORVIK_IP_LEN];
    orvik_node_standing standing;
};

static budget_entry entries[ORVIK_BUDGET_NODES];
static int entry_count = 0;

void (*orvik_node_wait_hook)() = nullptr;

void orvik_node_budget_new_pass()
{
    // Dropping the count is enough: entries at or beyond it are not read, and set_standing zeroes
    // a slot before reusing it.
    entry_count = 0;
}

static budget_entry *find(const char *ip)
{
    if (ip == nullptr)
        return nullptr;
    for (int i = 0; i < entry_count; ++i)
        if (std::strncmp(entries[i].ip, ip, ORVIK_IP_LEN) == 0)
            return &entries[i];
    return nullptr;
}

static void set_standing(const char *ip, orvik_node_standing standing)
{
    budget_entry *entry = find(ip);
    if (entry == nullptr) {
        if (ip == nullptr || entry_count >= ORVIK_BUDGET_NODES)
            return;
        entry = &entries[entry_count++];
        std::memset(entry, 0, sizeof *entry);
        orvik_copy_text(entry->ip, sizeof entry->ip, ip);
    }
    entry->standing = standing;
}

orvik_node_standing orvik_node_standing_of(const char *ip)
{
    const budget_entry *entry = find(ip);
    return entry != nullptr ? entry->standing : ORVIK_NODE_UNHEARD;
}

void orvik_node_answered(const char *ip)
{
    if (orvik_node_standing_of(ip) == ORVIK_NODE_UNHEARD)
        set_standing(ip, ORVIK_NODE_ANSWERING);
}

void orvik_node_skip(const char *ip)
{
    set_standing(ip, ORVIK_NODE_SKIPPED);
}
