// The idle coordinator holding a trained 64-node grid, for `./run bench idlegrid`.
//
// Training 112 pairs takes about 3 hours, so the coordinator's records are
// filled through its own functions as discovery, training and receive
// selection leave them (tests/rig/trained_grid.h). Then it runs what an idle
// pass of the main loop does with them: the status snapshot (status and
// state file) before and after the training step, a one-second sleep, and
// once a minute the registry rebuilt from a discovery every node answered.
// The discovery query itself and the settings check are not here; the idle
// figure without nodes measures them.
//
//   orvik_idle_grid RUN_DIR SECONDS
//
// writes RUN_DIR/orvik-sa.log and RUN_DIR/orvik-state.json, prints "ready"
// when the grid is built and the first pass is done, and ends after SECONDS.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "orvik_coordinator.h"
#include "orvik_coordinator_config.h"
#include "orvik_observations.h"
#include "orvik_paths.h"
#include "orvik_snapshot.h"
#include "orvik_utils.h"
#include "trained_grid.h"

namespace {

constexpr int DISCOVERY_PERIOD_S = 60;

volatile sig_atomic_t stop_requested = 0;

void request_stop(int)
{
    stop_requested = 1;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: %s RUN_DIR SECONDS\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    const long seconds = std::strtol(argv[2], nullptr, 10);
    setenv("ORVIK_STATUS_FILE", (dir + "/orvik-sa.log").c_str(), 1);
    setenv("ORVIK_STATE_FILE", (dir + "/orvik-state.json").c_str(), 1);
    orvik_paths_init();
    master_init();
    signal(SIGTERM, request_stop);
    signal(SIGINT, request_stop);
    orvik_observations_reset();

    struct coordinator c {};
    fresh_coordinator(&c);
    coordinator_options options{};
    snprintf(options.broadcast_address, sizeof options.broadcast_address, "%s", "198.18.0.255");
    options.broadcast_port = 12101;
    options.training_start_hour = 3;
    options.training_frequency_minutes = 0;
    rig::grid::build(&c);

    for (long pass = 0; pass < seconds && !stop_requested; ++pass) {
        if (pass > 0 && pass % DISCOVERY_PERIOD_S == 0)
            rig::grid::discover(&c);
        orvik_snapshot_info(&c, &options);
        orvik_snapshot_info(&c, &options);
        if (pass == 0) {
            fprintf(stderr, "ready\n");
            fflush(stderr);
        }
        sleep(1);
    }
    release_coordinator(&c);
    return 0;
}
