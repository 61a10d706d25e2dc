// The coordinator's settings, its single state record, and the operations
// of its main loop: configuration, discovery, scheduler, snapshot, training
// stage and one-shot modes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <netinet/in.h>

#include "orvik_records.h"
#include "orvik_utils.h"

// ---- Settings ----------------------------------------------------------

struct coordinator_options {
    bool root;
    char broadcast_address[ORVIK_IP_LEN];
    uint16_t broadcast_port;
    int32_t training_start_hour;
    int32_t training_frequency_minutes;
};

constexpr int ORVIK_TRAINING_FREQUENCY_MIN = 5;
constexpr int ORVIK_TRAINING_FREQUENCY_MAX = 1380;

void orvik_init_config_options(coordinator_options *options);
int orvik_config_load_options(const char *path, coordinator_options *options);

// ---- State record ------------------------------------------------------

struct coordinator {
    sa_list_head ath_list;
    int32_t ath_count;
    sa_list_head mesh_pair_list;
    int32_t mesh_pair_count;
    sa_list_head trained_mesh_pair_list;
    int32_t trained_mesh_pair_count;
    sa_list_head mesh_link_list;
    int32_t mesh_link_count;
    sa_list_head module_client_list;
    int32_t module_client_count;
    int32_t sock; // -1 while no socket is open
    struct sockaddr_in broadcast_addr;
    struct sockaddr_in sender_addr;
    bool broadcast_sent;
    int32_t last_broadcast_ms;
    char training_time[ORVIK_TIME_TEXT_LEN];
    int32_t last_check_hour;
    int32_t period_start_minute;
};

extern struct coordinator coordinator_obj;
extern struct coordinator *coordinator;

// The command buffer every command-client operation writes its request into.
constexpr std::size_t ORVIK_COMMAND_LEN = ORVIK_COMMAND_FRAME_LEN;
extern char command[ORVIK_COMMAND_LEN];

// Minimum time between two discovery queries.
extern const int32_t sendto_timeout;

// Room for at least 64 reply lines of the longest kind (64 bytes and a line feed).
constexpr std::size_t ORVIK_BROADCAST_BUFFER_LEN = 8192;
static_assert(ORVIK_BROADCAST_BUFFER_LEN >= 64 * (ORVIK_DISCOVERY_RECEIVE_LEN + 1));

int orvik_coordinator_init(struct coordinator *c, coordinator_options *options);
void orvik_reset_coordinator_counters(struct coordinator *c);
int orvik_mesh_nodes_discovery(struct coordinator *c, int32_t *replies_pending, char *broadcast_buffer,
                               std::size_t broadcast_buffer_len);
// `text` as a network-order address. Text that is not a dotted IPv4 address
// gives the all-ones address, with a warning naming the text: on a router
// that address leaves by the default route.
in_addr_t orvik_broadcast_address_value(const char *text);

// ---- Main loop ---------------------------------------------------------

// Flags the main loop keeps across passes.
struct orvik_loop_state {
    int32_t replies_pending;
    bool new_mesh_pairs;
    bool training_needed;
    bool topology_check;
    bool topology_changed;
    bool rx_update_needed;
    int32_t schedule_state; // 0 first training pending, 1 done, 2 periodic armed
};

void master_init();
// main of orvik_coordinator; returns the exit status.
int orvik_coordinator_main(int argc, char **argv);

// ---- Scheduler ---------------------------------------------------------

// Returns 0 when a full retraining is due now, -1 otherwise.
int orvik_check_training_time(int32_t *last_check_hour, int32_t *period_start_minute,
                              coordinator_options *options, int32_t *schedule_state);
// Writes the local time of day as "%H:%M:%S"; the scheduler's only clock.
// Tests may point it elsewhere.
extern void (*orvik_read_local_time)(char *buffer);

// ---- Snapshot ----------------------------------------------------------

void orvik_snapshot_info(struct coordinator *c, coordinator_options *options);

// ---- Training stage and one-shot modes ---------------------------------

void orvik_training_stage(struct coordinator *c, coordinator_options *options, orvik_loop_state *loop);
void orvik_rx_update(struct coordinator *c, orvik_loop_state *loop);
// A number of the command line ("-2 <left> <right>", "-3 <interval>"), read
// as the decimal conversion would: text that is not a number is 0; a number
// beyond the int range is held at its limit.
int32_t orvik_argument_number(const char *text);
// Acts on the first command-line argument in step 9 of a pass. Returns 1
// when the program is to exit now, 0 to go on. "-3" does not return.
int orvik_run_command_line_mode(struct coordinator *c, coordinator_options *options, orvik_loop_state *loop,
                                int argc, char **argv);
void orvik_mp_measure(struct coordinator *c, int interval);
