// Code 1's reply text (at most 1023 characters) into an interface's
// neighbour list.
#include "fuzz_support.h"
#include "orvik_ath.h"
#include "orvik_commander.h"

// Parses each input as a mesh list reply into a record made anew on the stack, then aborts if a
// neighbour's MAC is unterminated or the list length differs from the record's count.
extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::quiet_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    char reply[ORVIK_REPLY_BUFFER_LEN];
    fuzz::to_text(data, size, reply, sizeof reply);
    struct ath a {};
    INIT_SA_LIST_HEAD(&a.neighbours);
    orvik_read_mesh_list_reply(reply, &a);
    int32_t listed = 0;
    SA_LIST_FOR_EACH(n, &a.neighbours, struct neighbour, list)
    {
        if (strnlen(n->mac, sizeof n->mac) == sizeof n->mac)
            abort();
        ++listed;
    }
    if (listed != a.neighbour_count)
        abort();
    // The record goes out of scope on return, so its entries are released first.
    orvik_flush_ath_neighbors(&a);
    return 0;
}
