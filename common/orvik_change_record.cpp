#include "orvik_change_record.h"

#include <cstring>

void orvik_change_begin(orvik_change_record *record)
{
    record->length = 0;
    record->changed = !record->previous_valid;
    record->overflow = false;
}

void orvik_change_add(orvik_change_record *record, const void *bytes, std::size_t count)
{
    if (record->overflow)
        return;
    if (count > record->capacity - record->length) {
        record->overflow = true;
        record->changed = true;
        return;
    }
    // Compared only until the first difference; from there on it is new.
    // While nothing differs the bytes in place are already these.
    unsigned char *place = record->data + record->length;
    if (record->changed || record->length + count > record->previous_length ||
        std::memcmp(place, bytes, count) != 0) {
        record->changed = true;
        std::memcpy(place, bytes, count);
    }
    record->length += count;
}

bool orvik_change_end(orvik_change_record *record)
{
    if (record->length != record->previous_length)
        record->changed = true;
    record->previous_length = record->length;
    record->previous_valid = !record->overflow;
    return record->changed;
}
