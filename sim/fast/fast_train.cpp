// The fast evaluator's trainer: the coordinator's own training stage (sweep,
// confirmation, choices, receive selection, pushes) against the medium's
// world model in simulated time, with no processes, sockets or mounts.
//
//   orvik_fast_train (--world FILE --trainings N | --sequence FILE) --out FILE
//                    [--first I] [--windows W] [--finalists F] [--hysteresis 0|1]
//                    [--receive-rows 0|1] [--receive-all-rows 0|1] [--doubt Z] [--drift-factor C]
//                    [--indifference D] [--start-s S] [--log-level L] [--pair-order KEY,KEY...]
//
// Training i runs on the world with its `seed` and its fading `seed`
// advanced by i, as the end-to-end evaluation realises it; with --sequence
// the file holds one world per line, each training's as it is (realised and
// changed between trainings by sim/worldgen.py). The choices held
// for hysteresis carry over from one training to the next, as they do
// across a coordinator's retrainings (--hysteresis 0 forgets them before
// every training). One JSON object per line goes to FILE:
// the training's index, the status file the coordinator wrote, the oracle
// after the pushes and the simulated times.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <map>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "fast_nodes.h"
#include "orvik_ath.h"
#include "orvik_coordinator_config.h"
#include "orvik_coordinator_state.h"
#include "orvik_meshpair.h"
#include "orvik_mp_training.h"
#include "orvik_paths.h"
#include "orvik_training_fallback.h"
#include "orvik_training_stage.h"
#include "orvik_window_choice.h"
#include "world_load.h"
#include "world_oracle.h"

using json = nlohmann::json;

namespace {

// The simulated mesh's first node address is 198.18.0.<this>.
constexpr size_t FAST_FIRST_HOST = 10;

struct arguments {
    std::string world;
    std::string sequence;
    std::string out;
    int trainings = 1;
    int first = 0;
    int windows = 0;
    int finalists = ORVIK_CONFIRM_FINALISTS;
    bool hysteresis = true;
    bool receive_rows = true;
    bool receive_all_rows = false;
    double start_s = 0;
    double doubt = ORVIK_CONFIRM_DOUBT;
    double drift_factor = ORVIK_CONFIRM_DRIFT_FACTOR;
    double indifference = ORVIK_CONFIRM_INDIFFERENCE;
    int log_level = LOG_ERROR;
    bool dump_tables = false;
    std::vector<std::string> pair_order;  // pair keys in the order a run end to end trained them
};

int usage()
{
    std::fprintf(stderr, "usage: orvik_fast_train (--world FILE --trainings N | --sequence FILE) --out FILE "
                         "[--first I] [--windows W] "
                         "[--finalists F] [--hysteresis 0|1] [--receive-rows 0|1] [--receive-all-rows 0|1] "
                         "[--doubt Z] [--drift-factor C] [--indifference D] [--start-s S] [--pair-order KEY,KEY...]\n");
    return 2;
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The nodes at the addresses the simulated mesh gives them.
json addressed(json w)
{
    if (w.contains("nodes") && w["nodes"].is_array())
        for (size_t i = 0; i < w["nodes"].size(); ++i)
            if (w["nodes"][i].is_object() && !w["nodes"][i].contains("ip"))
                w["nodes"][i]["ip"] = "198.18.0." + std::to_string(FAST_FIRST_HOST + i);
    return w;
}

std::string with_addresses(const std::string &world)
{
    const json w = json::parse(world, nullptr, false);
    return w.is_discarded() ? world : addressed(w).dump();
}

// The world of training `index`: the same mean world, other seeds.
std::string world_for_training(const json &world, int index)
{
    json w = world;
    const long long seed = world.value("seed", 1LL);
    w["seed"] = seed + index;
    if (world.contains("fading") && world["fading"].is_object())
        w["fading"]["seed"] = world["fading"].value("seed", seed) + index;
    return w.dump();
}

void reset_coordinator(struct coordinator *c)
{
    std::memset(c, 0, sizeof *c);
    INIT_SA_LIST_HEAD(&c->ath_list);
    INIT_SA_LIST_HEAD(&c->mesh_pair_list);
    INIT_SA_LIST_HEAD(&c->trained_mesh_pair_list);
    INIT_SA_LIST_HEAD(&c->mesh_link_list);
    INIT_SA_LIST_HEAD(&c->module_client_list);
    c->sock = -1;
}

template <typename T> T *zeroed()
{
    return static_cast<T *>(std::calloc(1, sizeof(T)));
}

// The registry and the mesh pairs discovery would leave: one interface per
// node and MAC its peers know it by, a pair per link both ends see, the
// smaller MAC on the left.
int build_mesh(struct coordinator *c, const sim_world &world)
{
    const int count = static_cast<int>(world.nodes.size());
    std::vector<std::map<std::string, struct ath *>> aths(count);
    auto ath_of = [&](int i, const std::string &mac, int neighbours) {
        auto found = aths[i].find(mac);
        if (found != aths[i].end())
            return found->second;
        auto *a = zeroed<struct ath>();
        std::snprintf(a->ip, sizeof a->ip, "%s", world.nodes[i].ip.c_str());
        std::snprintf(a->mac, sizeof a->mac, "%s", mac.c_str());
        INIT_SA_LIST_HEAD(&a->neighbours);
        a->neighbour_count = neighbours;
        a->radioidx = ORVIK_RADIO_INDEX;
        a->is_mesh_node = true;
        a->rx_pattern = -1;
        sa_list_add(&a->list, &c->ath_list);
        c->ath_count++;
        aths[i][mac] = a;
        return a;
    };
    std::vector<int> neighbours(count, 0);
    for (int i = 0; i < count; ++i)
        for (int j = 0; j < count; ++j)
            if (i != j && sim_sees(world, i, j))
                ++neighbours[i];
    int pairs = 0;
    for (const sim_link &link : world.links) {
        if (!sim_sees(world, link.a, link.b) || !sim_sees(world, link.b, link.a))
            continue;
        const std::string mac_a = sim_mac_seen(world, link.b, link.a);
        const std::string mac_b = sim_mac_seen(world, link.a, link.b);
        const int l = mac_a <= mac_b ? link.a : link.b;
        const int r = l == link.a ? link.b : link.a;
        const std::string mac_l = l == link.a ? mac_a : mac_b;
        const std::string mac_r = l == link.a ? mac_b : mac_a;
        auto *mp = zeroed<struct mesh_pair>();
        mp->txcs = static_cast<struct txcs *>(std::calloc(ORVIK_TXCS_ENTRIES, sizeof(struct txcs)));
        mp->left_ath = ath_of(l, mac_l, neighbours[l]);
        mp->right_ath = ath_of(r, mac_r, neighbours[r]);
        std::snprintf(mp->mac_L, sizeof mp->mac_L, "%s", mac_l.c_str());
        std::snprintf(mp->mac_R, sizeof mp->mac_R, "%s", mac_r.c_str());
        std::snprintf(mp->ip_L, sizeof mp->ip_L, "%s", world.nodes[l].ip.c_str());
        std::snprintf(mp->ip_R, sizeof mp->ip_R, "%s", world.nodes[r].ip.c_str());
        std::snprintf(mp->key, sizeof mp->key, "%s-%s", mac_l.c_str(), mac_r.c_str());
        mp->radio_id = ORVIK_RADIO_INDEX;
        sa_list_add(&mp->list, &c->mesh_pair_list);
        c->mesh_pair_count++;
        ++pairs;
    }
    return pairs;
}

// Puts the mesh pairs the training stage walks in `order` (keys); pairs it
// does not name follow in their own order. A run end to end trains its pairs
// in the order discovery heard the nodes, which varies from run to run: its
// twin here trains them in the same order, so each pair meets the medium at
// the same time.
void order_pairs(struct coordinator *c, const std::vector<std::string> &order)
{
    std::vector<struct mesh_pair *> pairs;
    SA_LIST_FOR_EACH(mp, &c->mesh_pair_list, struct mesh_pair, list)
    {
        pairs.push_back(mp);
    }
    auto rank = [&](const struct mesh_pair *mp) {
        auto found = std::find(order.begin(), order.end(), std::string(mp->key));
        return found - order.begin();
    };
    std::stable_sort(pairs.begin(), pairs.end(),
                     [&](const struct mesh_pair *a, const struct mesh_pair *b) { return rank(a) < rank(b); });
    INIT_SA_LIST_HEAD(&c->mesh_pair_list);
    for (auto it = pairs.rbegin(); it != pairs.rend(); ++it)
        sa_list_add(&(*it)->list, &c->mesh_pair_list);
}

} // namespace

int main(int argc, char **argv)
{
    arguments args;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (i + 1 >= argc)
            return usage();
        const char *v = argv[++i];
        if (a == "--world")
            args.world = v;
        else if (a == "--sequence")
            args.sequence = v;
        else if (a == "--out")
            args.out = v;
        else if (a == "--trainings")
            args.trainings = std::atoi(v);
        else if (a == "--first")
            args.first = std::atoi(v);
        else if (a == "--windows")
            args.windows = std::atoi(v);
        else if (a == "--finalists")
            args.finalists = std::atoi(v);
        else if (a == "--receive-rows")
            args.receive_rows = std::atoi(v) != 0;
        else if (a == "--receive-all-rows")
            args.receive_all_rows = std::atoi(v) != 0;
        else if (a == "--start-s")
            args.start_s = std::atof(v);
        else if (a == "--doubt")
            args.doubt = std::atof(v);
        else if (a == "--drift-factor")
            args.drift_factor = std::atof(v);
        else if (a == "--indifference")
            args.indifference = std::atof(v);
        else if (a == "--hysteresis")
            args.hysteresis = std::atoi(v) != 0;
        else if (a == "--entries")
            args.dump_tables = std::atoi(v) != 0;
        else if (a == "--log-level")
            args.log_level = std::atoi(v);
        else if (a == "--pair-order") {
            std::stringstream keys(v);
            for (std::string key; std::getline(keys, key, ',');)
                args.pair_order.push_back(key);
        }
        else
            return usage();
    }
    if (args.world.empty() == args.sequence.empty() || args.out.empty() || args.trainings < 1)
        return usage();
    // The world of every training: realised here from one world, or as the
    // sequence file gives them.
    std::vector<std::string> worlds;
    if (!args.world.empty()) {
        const json world_json = json::parse(read_file(args.world), nullptr, false);
        if (world_json.is_discarded()) {
            std::fprintf(stderr, "orvik_fast_train: %s is not JSON\n", args.world.c_str());
            return 1;
        }
        for (int t = 0; t < args.trainings; ++t)
            worlds.push_back(world_for_training(world_json, args.first + t));
    } else {
        std::ifstream in(args.sequence);
        std::string line;
        while (std::getline(in, line))
            if (!line.empty())
                worlds.push_back(line);
        if (worlds.empty()) {
            std::fprintf(stderr, "orvik_fast_train: %s holds no world\n", args.sequence.c_str());
            return 1;
        }
        args.first = 0;
    }
    // The coordinator rewrites its status and state files after every
    // window: in memory (where there is a /dev/shm) that costs no disk.
    char dir[] = "/dev/shm/orvik-fast-XXXXXX";
    char fallback_dir[] = "/tmp/orvik-fast-XXXXXX";
    char *scratch = mkdtemp(dir);
    if (scratch == nullptr)
        scratch = mkdtemp(fallback_dir);
    if (scratch == nullptr)
        return 1;
    const std::string status_path = std::string(scratch) + "/orvik-sa.log";
    const std::string state_path = std::string(scratch) + "/orvik-state.json";
    setenv("ORVIK_STATUS_FILE", status_path.c_str(), 1);
    setenv("ORVIK_STATE_FILE", state_path.c_str(), 1);
    orvik_paths_init();
    log_init(args.log_level);
    orvik_measurement_wait = fast_wait;
    orvik_confirm_finalists = args.finalists;
    orvik_confirm_receive_rows = args.receive_rows;
    orvik_confirm_receive_all_rows = args.receive_all_rows;
    orvik_confirm_doubt = args.doubt;
    orvik_confirm_drift_factor = args.drift_factor;
    orvik_confirm_indifference = args.indifference;
    orvik_forget_choices();

    std::ofstream out(args.out);
    int result = 0;
    for (size_t t = 0; t < worlds.size() && result == 0; ++t) {
        const int index = args.first + static_cast<int>(t);
        if (!args.hysteresis)
            orvik_forget_choices();
        auto world = std::make_unique<sim_world>();
        std::string error;
        if (sim_world_load(*world, with_addresses(worlds[t]), error) != 0) {
            std::fprintf(stderr, "orvik_fast_train: %s\n", error.c_str());
            result = 1;
            break;
        }
        fast_nodes_attach(world.get());
        // The medium's time at which the training starts (end to end, the
        // coordinator's start-up and discovery come first).
        if (args.start_s > 0)
            fast_advance(args.start_s);
        reset_coordinator(coordinator);
        const int pairs = build_mesh(coordinator, *world);
        order_pairs(coordinator, args.pair_order);
        coordinator_options options{};
        orvik_init_config_options(&options);
        options.training_confirm_windows = args.windows;
        orvik_loop_state loop{};
        loop.training_needed = true;
        orvik_training_stage(coordinator, &options, &loop);
        // What each pair measured: the two-way sum of every table entry.
        json tables = json::object();
        json entries = json::object();
        SA_LIST_FOR_EACH(tmp, &coordinator->trained_mesh_pair_list, struct trained_mesh_pair, list)
        {
            json sums = json::array();
            for (int k = 0; k < ORVIK_TXCS_ENTRIES; ++k)
                sums.push_back(std::lround(static_cast<double>(tmp->txcs[k].avg_bitrate_ma_L) +
                                           static_cast<double>(tmp->txcs[k].avg_bitrate_ma_R)));
            tables[tmp->key] = sums;
            if (args.dump_tables) {
                json rows = json::array();
                for (int k = 0; k < ORVIK_TXCS_ENTRIES; ++k) {
                    const struct txcs &e = tmp->txcs[k];
                    rows.push_back({e.avg_bitrate_L, e.avg_bitrate_R, e.avg_bitrate_ma_L, e.avg_bitrate_ma_R});
                }
                entries[tmp->key] = rows;
            }
        }
        json line = {{"index", index},
                     {"tables", tables},
                     {"pairs", pairs},
                     {"window_end_s", fast_last_window_end_s() - args.start_s},
                     {"stage_s", fast_clock_s() - args.start_s},
                     {"status", read_file(status_path)},
                     {"oracle", json::parse(sim_oracle_json(*world))}};
        if (args.dump_tables)
            line["entries"] = entries;
        out << line.dump() << "\n";
        orvik_flush_trained_mesh_pairs(coordinator);
        orvik_flush_mesh_pairs(coordinator);
        orvik_flush_ath(coordinator);
        orvik_flush_module_client(coordinator);
    }
    unlink(status_path.c_str());
    unlink(state_path.c_str());
    rmdir(scratch);
    return out.good() ? result : 1;
}
