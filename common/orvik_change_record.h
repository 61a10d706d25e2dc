// Tells whether a walk over some records found them as the previous walk
// left them, without keeping more than their bytes: each walk adds the bytes
// it depends on, in order, and they are compared with the previous walk's in
// place (and copied over from the first difference on).
//
// The buffer is the caller's, sized for the largest walk it expects; a walk
// that does not fit counts as changed, and so does the one after it.
#pragma once

#include <cstddef>

struct orvik_change_record {
    unsigned char *data;
    std::size_t capacity;
    std::size_t length;          // bytes added by the running walk
    std::size_t previous_length; // bytes the previous walk added
    bool previous_valid;         // the previous walk was complete and fitted
    bool changed;                // this walk differs from the previous one so far
    bool overflow;               // this walk did not fit
};

void orvik_change_begin(orvik_change_record *record);
void orvik_change_add(orvik_change_record *record, const void *bytes, std::size_t count);
// Ends the walk: true when it differs from the previous one (or either did
// not fit). The walk becomes the one the next is compared with.
bool orvik_change_end(orvik_change_record *record);
