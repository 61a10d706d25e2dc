// The state file read back with a strict parser and held against the
// coordinator's records, and the fixture of a coordinator writing it: what
// the state file tests share.
#pragma once

#include <chrono>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "files.h"
#include "orvik_command_transport.h"
#include "orvik_commander.h"
#include "orvik_meshpair.h"
#include "orvik_coordinator_config.h"
#include "orvik_coordinator_state.h"
#include "orvik_mp_training.h"
#include "orvik_observations.h"
#include "orvik_paths.h"
#include "orvik_snapshot.h"
#include "orvik_state_file.h"
#include "orvik_training_stage.h"
#include "orvik_window_choice.h"
#include "orvik_utils.h"
#include "test_training_rig.h"
#include "trained_grid.h"

using nlohmann::json;

// Parses strictly (no comments, no trailing commas); a failed test on
// anything else.
json parse_strict(const std::string &text);
struct ath *registered(struct coordinator *c, const std::string &mac);
const json *node_entry(const json &state, const std::string &ip);

// The column names of each kind of row, as every reader is told them.
extern const std::vector<std::string> TABLE_COLUMNS;
extern const std::vector<std::string> WINDOW_COLUMNS;
extern const std::vector<std::string> CONFIRMED_COLUMNS;
extern const std::vector<std::string> HISTORY_COLUMNS;
extern const std::vector<std::string> RX_HISTORY_COLUMNS;

// A row as a member per column; a window's and a table entry's.
json named_row(const json &row, const std::vector<std::string> &columns);
json window_object(const json &row);
json row_object(const json &row);

// Every field of the file against the records it was written from.
void expect_state_matches(const json &state, struct coordinator *c, const coordinator_options &options);

// A table whose every value differs, some with fractions.
void fill_table(struct txcs *table, float base);

class StateFile : public ::testing::Test {
  protected:
    void SetUp() override
    {
        log_init(0);
        ASSERT_TRUE(files.create());
        fresh_coordinator(&c);
        orvik_observations_reset();
        snprintf(options.broadcast_address, sizeof options.broadcast_address, "%s", "198.18.0.255");
        options.broadcast_port = 12101;
        options.training_start_hour = 3;
        options.training_frequency_minutes = 60;
    }
    void TearDown() override
    {
        release_coordinator(&c);
        ASSERT_TRUE(files.remove());
    }

    json written_state()
    {
        orvik_snapshot_info(&c, &options);
        return parse_strict(rig::read_file(files.state_path));
    }

    StatusFileDir files;
    struct coordinator c {};
    coordinator_options options {};
};
