/*
 * Answers lookups of registered interfaces by MAC or IP from two sorted arrays of borrowed
 * pointers, found by binary search. One indexing call fills and sorts both arrays; lookups then
 * read them without consulting the coordinator passed in, so a changed registry must be indexed
 * again first. Until the first indexing, or when the list outgrows the arrays, every lookup walks
 * the coordinator's list instead and gives the same results.
 */
#include "orvik_registry_index.h"

#include <array>
#include <cstring>

#include "orvik_observations.h"

static std::array<const struct ath *, ORVIK_OBSERVED_RX> interfaces_by_mac;
static std::array<const struct ath *, ORVIK_OBSERVED_RX> interfaces_by_ip;
static std::size_t indexed_interfaces;
static bool registry_indexed;

using ath_index = std::array<const struct ath *, ORVIK_OBSERVED_RX>;

// Case-sensitive, so a key must be lower case like the stored MACs.
static int compare_mac(const struct ath *a, const char *mac)
{
    return std::strncmp(a->mac, mac, ORVIK_MAC_LEN);
}

static int compare_ip(const struct ath *a, const char *ip)
{
    return std::strncmp(a->ip, ip, ORVIK_IP_LEN);
}

using ath_compare = int (*)(const struct ath *, const char *);

// Insertion sort: stable, and the registry is short (it runs once a walk).
static void sort_interfaces(ath_index &index, bool by_mac)
{
    const ath_compare compare = by_mac ? compare_mac : compare_ip;
    for (std::size_t i = 1; i < indexed_interfaces; ++i) {
        const struct ath *a = index[i];
        const char *key = by_mac ? a->mac : a->ip;
        std::size_t j = i;
        // Strictly greater: equal keys are never moved past each other, which keeps them in list
        // order.
        for (; j > 0 && compare(index[j - 1], key) > 0; --j)
            index[j] = index[j - 1];
        index[j] = a;
    }
}

// The first position whose interface is not before `key`.
static std::size_t lower_bound(const ath_index &index, ath_compare compare, const char *key)
{
    std::size_t low = 0;
    std::size_t high = indexed_interfaces;
    while (low < high) {
        const std::size_t middle = low + (high - low) / 2;
        // Equal keys move the upper bound down, so the search ends on the first of them: for b in
        // {a, b, b, c} it probes 2, 1, 0 and returns 1.
        if (compare(index[middle], key) < 0)
            low = middle + 1;
        else
            high = middle;
    }
    return low;
}

void orvik_registry_index(const struct coordinator *c)
{
    indexed_interfaces = 0;
    registry_indexed = true;
    SA_LIST_FOR_EACH(a, &c->ath_list, struct ath, list)
    {
        // Exactly 128 interfaces still fit; one more leaves the arrays partial and unsorted, so
        // clearing the flag keeps lookups off them.
        if (indexed_interfaces == interfaces_by_mac.size()) {
            registry_indexed = false;
            return;
        }
        interfaces_by_mac[indexed_interfaces] = a;
        interfaces_by_ip[indexed_interfaces] = a;
        ++indexed_interfaces;
    }
    sort_interfaces(interfaces_by_mac, true);
    sort_interfaces(interfaces_by_ip, false);
}

const struct ath *orvik_registry_mac(const struct coordinator *c, const char *mac)
{
    if (!registry_indexed) {
        SA_LIST_FOR_EACH(a, &c->ath_list, struct ath, list)
        {
            if (compare_mac(a, mac) == 0)
                return a;
        }
        return nullptr;
    }
    const std::size_t i = lower_bound(interfaces_by_mac, compare_mac, mac);
    return i < indexed_interfaces && compare_mac(interfaces_by_mac[i], mac) == 0 ? interfaces_by_mac[i] : nullptr;
}

const struct ath *orvik_registry_ip(const struct coordinator *c, const char *ip)
{
    orvik_registry_cursor cursor = orvik_registry_with_ip(c, ip);
    return orvik_registry_next(&cursor);
}

orvik_registry_cursor orvik_registry_with_ip(const struct coordinator *c, const char *ip)
{
    // The cursor keeps the caller's pointer, so the IP text must outlive the iteration.
    return {c, ip, 0, nullptr, false};
}

const struct ath *orvik_registry_next(orvik_registry_cursor *cursor)
{
    if (registry_indexed) {
        if (!cursor->started)
            cursor->position = lower_bound(interfaces_by_ip, compare_ip, cursor->ip);
        else
            ++cursor->position;
        cursor->started = true;
        const std::size_t i = cursor->position;
        // Equal IPs are adjacent, so the first mismatch ends the run.
        return i < indexed_interfaces && compare_ip(interfaces_by_ip[i], cursor->ip) == 0 ? interfaces_by_ip[i]
                                                                                          : nullptr;
    }
    // A list search, from after the last one found.
    bool past = !cursor->started;
    cursor->started = true;
    SA_LIST_FOR_EACH(a, &cursor->c->ath_list, struct ath, list)
    {
        if (!past) {
            past = a == cursor->last;
            continue;
        }
        if (compare_ip(a, cursor->ip) == 0) {
            cursor->last = a;
            return a;
        }
    }
    // With started set and no last entry, no element matches as the resume point, so further calls
    // keep returning nullptr rather than starting over.
    cursor->last = nullptr;
    return nullptr;
}
