// main of orvik_coordinator: start-up, the one-second cycle that ties the
// coordinator's steps together, and the exit.
#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "orvik_ath.h"
#include "orvik_coordinator.h"
#include "orvik_coordinator_config.h"
#include "orvik_coordinator_state.h"
#include "orvik_discovery.h"
#include "orvik_meshpair.h"
#include "orvik_meshpair_generation.h"
#include "orvik_node_budget.h"
#include "orvik_observations.h"
#include "orvik_paths.h"
#include "orvik_scheduler.h"
#include "orvik_snapshot.h"
#include "orvik_state_file.h"
#include "orvik_training_stage.h"
#include "orvik_utils.h"
#include "orvik_version.h"

static constexpr int ORVIK_LOOP_SLEEP_S = 1;
static constexpr const char *ORVIK_SEPARATOR =
    "----------------------------------------------------------------------\n";

// Does nothing, on purpose: with standard output on a pipe whose reader has
// gone, each log line raises SIGPIPE, and its default action would end the
// coordinator. The failed write is all that happens. (Sends use
// MSG_NOSIGNAL.)
static void ignore_sigpipe(int)
{
}

void master_init()
{
    struct sigaction action {};
    action.sa_handler = ignore_sigpipe;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGPIPE, &action, nullptr);

    // One line at a time, also into a pipe or a log collector: operators
    // follow training progress live.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    log_init(LOG_NOTICE);
}

// The replies of one query, one per line; also read by the log lines of a pass.
static char broadcast_buffer[ORVIK_BROADCAST_BUFFER_LEN];

// The settings in force, for the state file written while a pass waits on
// nodes.
static coordinator_options *pass_options = nullptr;

// While a pass waits on a node that does not answer, the state file is kept
// current (its writer skips a write of the same content within a second), so
// a long pass does not look like a stopped coordinator.
static void refresh_state_file()
{
    if (pass_options != nullptr)
        orvik_state_file_write(coordinator, pass_options);
}

// run_pass: whether the cycle goes on.
static constexpr int ORVIK_PASS_GO_ON = 0;
static constexpr int ORVIK_PASS_EXIT = 1;

// Step 1: reload the settings and follow a changed broadcast address (the
// port stays as it was at start).
static void reload_configuration(struct coordinator *c, coordinator_options *options)
{
    if (orvik_config_reload_options(orvik_conf_path(), options) < 0) {
        LOG_RECORD(LOG_CORE, LOG_ERROR, "Error loading the configuration file\n");
        return;
    }
    in_addr_t address = orvik_broadcast_address_value(options->broadcast_address);
    if (address != c->broadcast_addr.sin_addr.s_addr) {
        LOG_RECORD(LOG_CORE, LOG_INFO, "Broadcast address changed: %s\n",
                   orvik_escaped<ORVIK_IP_LEN>(options->broadcast_address).text);
        c->broadcast_addr.sin_addr.s_addr = address;
    } else {
        LOG_RECORD(LOG_CORE, LOG_INFO, "Broadcast address not changed: %s\n",
                   orvik_escaped<ORVIK_IP_LEN>(options->broadcast_address).text);
    }
}

// Step 2: when the scheduler says a full retraining is due, forget every
// pair, trained pair and node; the next replies rebuild them.
static void retrain_all_when_due(struct coordinator *c, coordinator_options *options, orvik_loop_state *loop)
{
    if (orvik_check_training_time(&c->last_check_hour, &c->period_start_minute, options, &loop->schedule_state) !=
        ORVIK_TRAINING_DUE)
        return;
    LOG_RECORD(LOG_CORE, LOG_INFO, "Flushing Mesh pair and Training all\n");
    orvik_flush_trained_mesh_pairs(c);
    orvik_flush_mesh_pairs(c);
    orvik_flush_ath(c);
    orvik_flush_module_client(c);
    loop->training_needed = true;
    loop->new_mesh_pairs = false;
}

// Step 4: what the discovery step received.
static void log_discovery_replies(struct coordinator *c)
{
    LOG_RECORD(LOG_CORE, LOG_INFO, "IP is %s, Port is %d\n", inet_ntoa(c->sender_addr.sin_addr),
               ntohs(c->sender_addr.sin_port));
    LOG_RECORD(LOG_CORE, LOG_INFO, "Received message:\n`%s`\n",
               orvik_escaped<ORVIK_BROADCAST_BUFFER_LEN>(broadcast_buffer, true).text);
    LOG_RECORD(LOG_CORE, LOG_INFO, "Size of broadcast_buffer: %d\n", static_cast<int>(std::strlen(broadcast_buffer)));
}

// Step 5: when a query of this pass was answered, rebuild the registry and
// the mesh pairs from the replies (the trained pairs stay).
static void rebuild_from_replies(struct coordinator *c, orvik_loop_state *loop)
{
    if (loop->replies_pending != 1 || broadcast_buffer[0] == '\0')
        return;
    LOG_RECORD(LOG_CORE, LOG_INFO, "Flushing mesh pairs, ath and module client\n");
    orvik_flush_mesh_pairs(c);
    // The radios keep their receive patterns across the rebuild.
    int32_t kept_count = 0;
    struct ath_rx_memory *kept = orvik_keep_rx_patterns(c, &kept_count);
    orvik_flush_ath(c);
    orvik_flush_module_client(c);
    LOG_RECORD(LOG_CORE, LOG_INFO, "Parsing broadcast message\n");
    orvik_parse_broadcast_message(c, broadcast_buffer);
    orvik_restore_rx_patterns(c, kept, kept_count);
    std::free(kept);
    orvik_observe_discovery(c);
    orvik_define_mesh_pairs(c, &loop->new_mesh_pairs);
}

// Step 7: compare the current pairs with the trained ones.
static void check_topology(struct coordinator *c, orvik_loop_state *loop)
{
    if (orvik_check_topology_mesh(c, &loop->topology_changed, &loop->rx_update_needed) != ORVIK_TOPOLOGY_CHANGED) {
        loop->new_mesh_pairs = false;
        LOG_RECORD(LOG_CORE, LOG_INFO, "No topology changes\n");
    } else if (loop->rx_update_needed) {
        LOG_RECORD(LOG_CORE, LOG_INFO, "Topology changed -> only rx update!\n");
        loop->training_needed = false;
    } else {
        LOG_RECORD(LOG_CORE, LOG_INFO, "Topology changed -> new mesh pair retrain needed!\n");
        loop->training_needed = true;
    }
}

// One pass of the cycle, step by step. Returns ORVIK_PASS_EXIT when the
// program is to exit.
static int run_pass(struct coordinator *c, coordinator_options *options, orvik_loop_state *loop, int argc,
                    char **argv)
{
    // Every node starts the pass with the full budget again.
    orvik_node_budget_new_pass();
    // 1. Settings.
    reload_configuration(c, options);
    // 2. Scheduled full retraining.
    retrain_all_when_due(c, options, loop);
    // 3. Discovery: a query at most once a minute, its replies collected.
    if (orvik_mesh_nodes_discovery(c, &loop->replies_pending, broadcast_buffer, sizeof broadcast_buffer) ==
        ORVIK_DISCOVERY_SEND_FAILED)
        return ORVIK_PASS_EXIT;
    // 4. What came back.
    log_discovery_replies(c);
    // 5. Registry and mesh pairs from the replies.
    rebuild_from_replies(c, loop);
    // 6. Replies handled.
    loop->replies_pending = 0;
    LOG_RECORD(LOG_CORE, LOG_INFO, "Number of ath: %d\n", c->ath_count);
    // 7. Topology check ("-e").
    if (loop->topology_check)
        check_topology(c, loop);
    // 8. Buffer cleared for the next query.
    std::memset(broadcast_buffer, 0, sizeof broadcast_buffer);
    LOG_RECORD(LOG_CORE, LOG_INFO, "%s", ORVIK_SEPARATOR);
    // 9. Command-line mode: "-e" enables the topology check; "-0" to "-3" are one-shot modes.
    if (argc > 1 && orvik_run_command_line_mode(c, options, loop, argc, argv) == ORVIK_MODE_EXIT)
        return ORVIK_PASS_EXIT;
    // 10. Status snapshot.
    orvik_snapshot_info(c, options);
    LOG_RECORD(LOG_FLOW, LOG_INFO, ">>>>>>>>>>>>>>> %s\n", "training_mesh_pairs");
    // 11. Training stage.
    if (loop->training_needed && loop->new_mesh_pairs)
        orvik_training_stage(c, options, loop);
    // 12. Receive update after pairs went away.
    if (loop->topology_changed && loop->rx_update_needed)
        orvik_rx_update(c, loop);
    // 13. Status snapshot, then sleep.
    orvik_snapshot_info(c, options);
    LOG_RECORD(LOG_CORE, LOG_INFO, "sleep %d seconds...\n", ORVIK_LOOP_SLEEP_S);
    sleep(ORVIK_LOOP_SLEEP_S);
    return ORVIK_PASS_GO_ON;
}

// Start-up up to the first pass. Returns 0 to enter the cycle, -1 to exit.
static int start_up(struct coordinator *c, coordinator_options **options_out, orvik_loop_state *loop)
{
    master_init();
    orvik_observations_reset();
    LOG_RECORD(LOG_CORE, LOG_NOTICE, "Orvik Smart Antenna Coordinator Application: Version " ORVIK_BANNER_VERSION "\n");

    auto *options = static_cast<coordinator_options *>(std::calloc(1, sizeof(coordinator_options)));
    if (options == nullptr) {
        LOG_RECORD(LOG_CORE, LOG_ERROR, "Memory allocation error for options\n");
        return -1;
    }
    *options_out = options;
    orvik_init_config_options(options);
    if (orvik_config_load_options(orvik_conf_path(), options) < 0) {
        LOG_RECORD(LOG_CORE, LOG_ERROR, "Config file does not exist!\n");
        return -1;
    }
    LOG_RECORD(LOG_CORE, LOG_INFO, "options_  root: %d\n", options->root);
    LOG_RECORD(LOG_CORE, LOG_INFO, "Broadcast IPv4: %s\n",
               orvik_escaped<ORVIK_IP_LEN>(options->broadcast_address).text);
    LOG_RECORD(LOG_CORE, LOG_INFO, "Broadcast port: %d\n", options->broadcast_port);
    if (!options->root) {
        LOG_RECORD(LOG_CORE, LOG_ERROR, "Problem in the config file\n");
        return -1;
    }
    LOG_RECORD(LOG_CORE, LOG_INFO, "I am the root\n");

    if (orvik_coordinator_init(c, options) < 0) {
        LOG_RECORD(LOG_CORE, LOG_ERROR, "Coordinator not initialized!\n");
        return -1;
    }
    loop->training_needed = true;
    pass_options = options;
    orvik_node_wait_hook = refresh_state_file;
    orvik_snapshot_info(c, options);
    return 0;
}

int orvik_coordinator_main(int argc, char **argv)
{
    // Nothing is open yet: the zero-filled record must not make the exit
    // path close descriptor 0.
    coordinator->sock = -1;
    orvik_paths_init();

    coordinator_options *options = nullptr;
    orvik_loop_state loop {};
    if (start_up(coordinator, &options, &loop) == 0) {
        while (run_pass(coordinator, options, &loop, argc, argv) == ORVIK_PASS_GO_ON) {
        }
    }

    orvik_node_wait_hook = nullptr;
    pass_options = nullptr;
    std::free(options);
    if (coordinator->sock >= 0) {
        close(coordinator->sock);
        coordinator->sock = -1;
    }
    printf("Exit\n");
    fflush(stdout);
    return 0;
}
