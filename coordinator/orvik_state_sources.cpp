/*
 * Turns the state behind the status and state files into one number that goes up when that state
 * changes, so callers can compare numbers instead of rendering the files. Each call copies the
 * shown fields into zeroed records and adds them, list by list, to the change record `sources`,
 * whose buffer lasts between calls. orvik_change_end then says whether anything differs, and the
 * number rises by one if so. Buffer and counter are shared by all callers without a lock, so calls
 * must not overlap. A field newly shown in a file must be added here too, or its changes go
 * unnoticed.
 */
#include "orvik_state_sources.h"

#include <array>
#include <cstring>

#include "orvik_change_record.h"
#include "orvik_observations.h"
#include "orvik_state_layout.h"

// Each record as the files read it, without the list links and references
// (which do not show) and without padding of unknown value: the records are
// built zeroed and then filled.
struct settings_record {
    char broadcast_address[ORVIK_IP_LEN];
    int32_t broadcast_port;
    int32_t training_hour;
    int32_t training_frequency_minutes;
    char last_training[ORVIK_TIME_TEXT_LEN];
    int32_t interfaces;
    // The observations' own generation stands for all of them, so they are not copied one by one.
    uint32_t observations;
};

struct interface_record {
    char ip[ORVIK_IP_LEN];
    char mac[ORVIK_MAC_LEN];
    int32_t neighbour_count;
    int32_t radio_index;
    int32_t eth_index;
    int32_t rx_pattern;
    // Flags are widened to int32_t here and in the pair records, and filled as 1 or 0.
    int32_t mesh_node;
};

// What names a pair, in a mesh pair and in a trained pair alike.
struct pair_names {
    char key[ORVIK_KEY_LEN];
    char mac_L[ORVIK_MAC_LEN];
    char mac_R[ORVIK_MAC_LEN];
    char ip_L[ORVIK_IP_LEN];
    char ip_R[ORVIK_IP_LEN];
};

struct mesh_pair_record {
    pair_names names;
    int32_t trained;
};

struct trained_pair_record {
    pair_names names;
    int32_t tx_pattern_L;
    int32_t tx_pattern_R;
    int32_t trained;
    // Says whether the table's bytes follow this record.
    int32_t has_table;
};

constexpr std::size_t TABLE_BYTES = ORVIK_TXCS_ENTRIES * sizeof(struct txcs);
// As many interfaces and pairs as the coordinator observes; a walk beyond
// them counts as changed every time, and the files are made again.
constexpr std::size_t SOURCES_CAPACITY = sizeof(settings_record) + ORVIK_OBSERVED_RX * sizeof(interface_record) +
                                         ORVIK_OBSERVED_PAIRS * sizeof(mesh_pair_record) + TABLE_BYTES +
                                         ORVIK_OBSERVED_PAIRS * (sizeof(trained_pair_record) + TABLE_BYTES);
// Keeps the static buffer below 262144 bytes when a limit is raised. The sum has room for one
// table per observed pair and one more for the running sweep.
static_assert(SOURCES_CAPACITY < 256u * 1024);

static std::array<unsigned char, SOURCES_CAPACITY> sources_data;
static orvik_change_record sources{sources_data.data(), sources_data.size(), 0, 0, false, false, false};
static uint64_t generation;

// The size comes from the destination alone, so `from` must have at least N readable bytes. Bytes
// after the terminating zero are copied too, and can count as a change although the text reads the
// same.
template <std::size_t N>
static void copy_text(char (&to)[N], const char *from)
{
    std::memcpy(to, from, N);
}

// A template because mesh_pair and trained_mesh_pair are separate types that share these five
// field names.
template <typename Pair>
static void copy_names(pair_names *names, const Pair *pair)
{
    copy_text(names->key, pair->key);
    copy_text(names->mac_L, pair->mac_L);
    copy_text(names->mac_R, pair->mac_R);
    copy_text(names->ip_L, pair->ip_L);
    copy_text(names->ip_R, pair->ip_R);
}

uint64_t orvik_state_sources_generation(const struct coordinator *c, const coordinator_options *options)
{
    // Without records to compare, each call gives a new number, so nothing kept under an earlier
    // one passes as current.
    if (c == nullptr || options == nullptr)
        return ++generation;
    // Starts a new walk; the additions below must all come before orvik_change_end.
    orvik_change_begin(&sources);
    settings_record settings{};
    copy_text(settings.broadcast_address, options->broadcast_address);
    settings.broadcast_port = options->broadcast_port;
    settings.training_hour = options->training_start_hour;
    settings.training_frequency_minutes = options->training_frequency_minutes;
    // The copy below is sized by the destination, so a change of either array's length has to stop
    // the build.
    static_assert(sizeof settings.last_training == sizeof c->training_time);
    std::memcpy(settings.last_training, c->training_time, sizeof settings.last_training);
    settings.interfaces = c->ath_count;
    settings.observations = orvik_observed()->generation;
    orvik_change_add(&sources, &settings, sizeof settings);
    SA_LIST_FOR_EACH(a, &c->ath_list, struct ath, list)
    {
        interface_record record{};
        copy_text(record.ip, a->ip);
        copy_text(record.mac, a->mac);
        record.neighbour_count = a->neighbour_count;
        record.radio_index = a->radioidx;
        record.eth_index = a->eth_index;
        record.rx_pattern = a->rx_pattern;
        record.mesh_node = a->is_mesh_node ? 1 : 0;
        orvik_change_add(&sources, &record, sizeof record);
    }
    SA_LIST_FOR_EACH(mp, &c->mesh_pair_list, struct mesh_pair, list)
    {
        mesh_pair_record record{};
        copy_names(&record.names, mp);
        record.trained = mp->trained ? 1 : 0;
        orvik_change_add(&sources, &record, sizeof record);
    }
    // The running sweep's table, which its measurements fill between hooks.
    const struct mesh_pair *running = orvik_state_pair_in_training(c);
    // The table is absent when no training runs, when its pair has left the list, or when the pair
    // has none yet.
    if (running != nullptr && running->txcs != nullptr)
        orvik_change_add(&sources, running->txcs, TABLE_BYTES);
    SA_LIST_FOR_EACH(tmp, &c->trained_mesh_pair_list, struct trained_mesh_pair, list)
    {
        trained_pair_record record{};
        copy_names(&record.names, tmp);
        record.tx_pattern_L = tmp->tx_pattern_L;
        record.tx_pattern_R = tmp->tx_pattern_R;
        record.trained = tmp->trained ? 1 : 0;
        record.has_table = tmp->txcs != nullptr ? 1 : 0;
        orvik_change_add(&sources, &record, sizeof record);
        // A table's entries are plain numbers without padding.
        static_assert(sizeof(struct txcs) == 10 * sizeof(int32_t));
        if (tmp->txcs != nullptr)
            orvik_change_add(&sources, tmp->txcs, TABLE_BYTES);
    }
    // One step per call, however many records changed.
    if (orvik_change_end(&sources))
        ++generation;
    return generation;
}
