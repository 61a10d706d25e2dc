// Coordinator records for unit tests: a state record with empty lists (as
// the state set-up leaves them, without a socket), its release, and a private
// directory for the status file.
#pragma once

#include <cstdlib>
#include <cstring>
#include <string>

#include "orvik_ath.h"
#include "orvik_coordinator_state.h"
#include "orvik_meshpair.h"
#include "orvik_paths.h"

// Empty lists, zero counts and fields, no socket. The global record by default.
inline void fresh_coordinator(struct coordinator *c = coordinator)
{
    std::memset(c, 0, sizeof *c);
    INIT_SA_LIST_HEAD(&c->ath_list);
    INIT_SA_LIST_HEAD(&c->mesh_pair_list);
    INIT_SA_LIST_HEAD(&c->trained_mesh_pair_list);
    INIT_SA_LIST_HEAD(&c->mesh_link_list);
    INIT_SA_LIST_HEAD(&c->module_client_list);
    c->sock = -1;
}

// Releases every record of every list, in the main loop's flush order.
inline void release_coordinator(struct coordinator *c = coordinator)
{
    orvik_flush_trained_mesh_pairs(c);
    orvik_flush_mesh_pairs(c);
    orvik_flush_ath(c);
    orvik_flush_module_client(c);
}

// A temporary directory whose "orvik-sa.log" is the status file and whose
// "orvik-state.json" is the state file while the directory exists
// (ORVIK_STATUS_FILE, ORVIK_STATE_FILE); removed with its contents afterwards.
struct StatusFileDir {
    std::string dir;
    std::string path;
    std::string state_path;

    bool create()
    {
        char pattern[] = "/tmp/orvik-status-test-XXXXXX";
        if (mkdtemp(pattern) == nullptr)
            return false;
        dir = pattern;
        path = dir + "/orvik-sa.log";
        state_path = dir + "/orvik-state.json";
        setenv("ORVIK_STATUS_FILE", path.c_str(), 1);
        setenv("ORVIK_STATE_FILE", state_path.c_str(), 1);
        orvik_paths_init();
        return true;
    }

    bool remove()
    {
        unsetenv("ORVIK_STATUS_FILE");
        unsetenv("ORVIK_STATE_FILE");
        orvik_paths_init();
        return dir.empty() || std::system(("rm -rf '" + dir + "'").c_str()) == 0;
    }
};
