// Code 9's reply text (at most 1023 characters) into the module client list.
#include "fuzz_support.h"
#include "orvik_ath.h"
#include "orvik_coordinator_state.h"

// Parses each input as a client list reply into the global coordinator's module client list, then
// walks the list. A run aborts if an entry's MAC is unterminated, its address differs from the
// sender's, or the number of entries differs from the stored count.
extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::quiet_log();
    INIT_SA_LIST_HEAD(&coordinator->module_client_list);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    char reply[ORVIK_REPLY_BUFFER_LEN];
    fuzz::to_text(data, size, reply, sizeof reply);
    struct ath a {};
    memcpy(a.ip, "127.0.0.2", sizeof "127.0.0.2");
    orvik_save_client_macs(coordinator, reply, &a);
    int32_t listed = 0;
    SA_LIST_FOR_EACH(client, &coordinator->module_client_list, struct module_client, list)
    {
        if (strnlen(client->mac, sizeof client->mac) == sizeof client->mac || strcmp(client->ip, a.ip) != 0)
            abort();
        ++listed;
    }
    if (listed != coordinator->module_client_count)
        abort();
    // The coordinator record outlives this call, so entries left here would carry over into the
    // next input's list.
    orvik_flush_module_client(coordinator);
    return 0;
}
