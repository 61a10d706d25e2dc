// The registry sorted by MAC and by IP, for a walk that looks every pair end
// up by MAC and every node by IP (the state file's). The registry is a list:
// a walk indexes it once (stably: among equal keys the one listed first comes
// first, the one a search of the list finds) and then searches the indexes.
// A registry longer than the indexes is searched as a list.
#pragma once

#include <cstddef>

#include "orvik_coordinator_state.h"

// Indexes the registry as it is now; valid until it changes.
void orvik_registry_index(const struct coordinator *c);
// The registered interface with this MAC (the first listed); nullptr when none.
const struct ath *orvik_registry_mac(const struct coordinator *c, const char *mac);
// The first registered interface with this IP; nullptr when none.
const struct ath *orvik_registry_ip(const struct coordinator *c, const char *ip);

// Every registered interface with one IP, in list order.
struct orvik_registry_cursor {
    const struct coordinator *c;
    const char *ip;
    std::size_t position;   // in the IP index
    const struct ath *last; // in the list, when not indexed
    bool started;
};
orvik_registry_cursor orvik_registry_with_ip(const struct coordinator *c, const char *ip);
// The next interface, or nullptr after the last.
const struct ath *orvik_registry_next(orvik_registry_cursor *cursor);
