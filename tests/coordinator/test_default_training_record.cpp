// A default training (the confirmed training off) against three fake nodes:
// every frame the nodes received, every wait, the pushed choices and the
// status file are compared with a record taken from the code before the
// confirmed training existed, so switching it off means the same bytes.
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

#include "capture.h"
#include "orvik_coordinator_config.h"
#include "orvik_coordinator_state.h"
#include "orvik_training_stage.h"
#include "orvik_utils.h"
#include "test_training_rig.h"

namespace {

using namespace rig::three_nodes;

// The record: one line per frame ("<ip> <text>"), wait and pushed choice,
// then the status file with its clock lines left out.
const char *const RECORDED_DEFAULT_TRAINING =
#include "default_training_record.inc"
    ;

// Rates that differ per node, per pattern of both ends and per measurement
// (`call` counts the statistics asked for in this training), so the choice
// and the receive scores depend on every number read.
rig::StatisticsModel varied_rates(int *call)
{
    return [call](const std::string &mac, int own, int peer) {
        const int node = mac.back() - '0';
        const int ma = 400 + 97 * ((own * 3 + peer * 5 + node * 7) % 11) + ((*call)++ % 3) * 13;
        return rig::Statistics{own, ma + 20, ma};
    };
}

bool is_clock_line(const std::string &line)
{
    return line.find("\"systime\"") != std::string::npos || line.find("\"last training\"") != std::string::npos ||
           line.find("\"version\"") != std::string::npos;
}

TEST(DefaultTraining, SameFramesWaitsChoicesAndStatusFileAsRecorded)
{
    log_init(3);
    StatusFileDir status;
    ASSERT_TRUE(status.create());
    struct coordinator c {};
    fresh_coordinator(&c);
    // Every run starts counting afresh: the record holds under --gtest_repeat.
    int call = 0;
    rig::FakeMesh mesh{varied_rates(&call)};
    for (auto [ip, mac] : {std::pair{IP_A, MAC_A}, {IP_B, MAC_B}, {IP_C, MAC_C}}) {
        ASSERT_TRUE(mesh.add(ip, mac).slave->listening());
        rig::add_ath(&c, ip, mac, 2);
    }
    rig::add_mesh_pair(&c, IP_A, MAC_A, IP_B, MAC_B);
    rig::add_mesh_pair(&c, IP_B, MAC_B, IP_C, MAC_C);
    rig::add_mesh_pair(&c, IP_A, MAC_A, IP_C, MAC_C);
    coordinator_options options{};
    orvik_init_config_options(&options);
    orvik_loop_state loop{};
    loop.training_needed = true;

    rig::WaitRecorder waits;
    // The fallback wait's length follows the real clock; only its place counts.
    rig::WaitRecorder::on_call = [&mesh](uint32_t us) {
        mesh.note(us == ORVIK_MEASUREMENT_WAIT_US ? "wait window" : "wait fallbacks");
    };
    StdoutCapture capture;
    orvik_training_stage(&c, &options, &loop);
    const std::string log = capture.finish();

    std::ostringstream seen;
    for (const std::string &entry : mesh.journal())
        seen << entry << (entry.empty() || entry.back() != '\n' ? "\n" : "");
    for (const std::string &line : rig::lines_of(log))
        if (line.find("Pattern Set for Mesh Pair") != std::string::npos || line.find("set rx antenna") != std::string::npos)
            seen << line << "\n";
    std::ifstream file(status.path);
    std::string status_line;
    while (std::getline(file, status_line))
        if (!is_clock_line(status_line))
            seen << status_line << "\n";

    EXPECT_EQ(seen.str(), RECORDED_DEFAULT_TRAINING);
    if (seen.str() != RECORDED_DEFAULT_TRAINING && std::getenv("ORVIK_PRINT_RECORD") != nullptr)
        std::fprintf(stderr, "----record----\n%s----end----\n", seen.str().c_str());
    release_coordinator(&c);
    EXPECT_TRUE(status.remove());
}

} // namespace
