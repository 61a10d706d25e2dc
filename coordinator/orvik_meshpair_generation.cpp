// Mesh pair generation from the nodes' neighbour lists, and the topology
// check ("-e") that compares the current pairs with the trained ones.
#include <cstring>

#include "orvik_ath.h"
#include "orvik_commander.h"
#include "orvik_meshpair.h"
#include "orvik_meshpair_generation.h"
#include "orvik_utils.h"

// Turns the neighbours each node reports into mesh pairs, and separately decides whether those
// pairs still match the trained ones. The generation marks the mesh nodes, queries every node,
// stores one link per neighbour and joins opposite links into pairs. The topology check then works
// on the finished pair list, setting the trained and active flags that decide which trained
// records are dropped. Nothing here empties the link or pair list, so orvik_flush_mesh_pairs
// belongs before a fresh generation.
void orvik_define_mesh_pairs(struct coordinator *c, bool *new_mesh_pairs)
{
    if (c == nullptr) {
        LOG_RECORD(LOG_CORE, LOG_ERROR, "NULL pointer exception for Coordinator\n");
        return;
    }
    if (c->ath_count <= 0)
        return;

    LOG_RECORD(LOG_CORE, LOG_INFO, "Module client count: %d\n", c->module_client_count);
    SA_LIST_FOR_EACH(client, &c->module_client_list, struct module_client, list)
    {
        LOG_RECORD(LOG_CORE, LOG_INFO, "module client: %s -> %s\n", client->ip,
                   orvik_escaped<ORVIK_MAC_LEN>(client->mac).text);
    }

    // Has to come before the table is created, because orvik_mesh_pair_add refuses a pair with an
    // unmarked node.
    orvik_add_allow_mac_for_mesh_pair(c);

    if (orvik_share_ath_mac(c, command) != 0)
        LOG_RECORD(LOG_CORE, LOG_ERROR, "Error during share ath mac\n");

    SA_LIST_FOR_EACH(a, &c->ath_list, struct ath, list)
    {
        // A node that fails is logged and the others are still asked, so one silent node costs
        // only its own pairs.
        if (orvik_get_mesh_list(command, a) == -1)
            LOG_RECORD(LOG_CORE, LOG_ERROR, "Error during get mesh list\n");
    }

    orvik_meshpair_generation_table_create(c, new_mesh_pairs);

    SA_LIST_FOR_EACH(mp, &c->mesh_pair_list, struct mesh_pair, list)
    {
        LOG_RECORD(LOG_CORE, LOG_INFO, "Mesh pair key: `%s`\n", mp->key);
    }
}

// True when `b` is the reverse direction of `a`.
static bool is_reverse_link(const struct mesh_link *a, const struct mesh_link *b)
{
    // Both halves must match. For A to B, the link B to A is the reverse; B to C passes the first
    // test but fails the second, as C is not A.
    return std::strncmp(b->ath_mac, a->neighbour_mac, ORVIK_MAC_LEN) == 0 &&
           std::strncmp(b->neighbour_mac, a->ath_mac, ORVIK_MAC_LEN) == 0;
}

// Returns 0 in every case, even without a coordinator. New pairs show only through
// `new_mesh_pairs`, which is set to true and never cleared here, so the caller resets it.
int orvik_meshpair_generation_table_create(struct coordinator *c, bool *new_mesh_pairs)
{
    if (c == nullptr) {
        LOG_RECORD(LOG_CORE, LOG_ERROR, "NULL pointer exception for Coordinator\n");
        return 0;
    }
    SA_LIST_FOR_EACH(a, &c->ath_list, struct ath, list)
    {
        LOG_RECORD(LOG_CORE, LOG_INFO, "----------------------------------------------------------------------\n");
        LOG_RECORD(LOG_CORE, LOG_INFO, "************ ath Info ************\n");
        LOG_RECORD(LOG_CORE, LOG_INFO, "ath IP address: %s\n", a->ip);
        LOG_RECORD(LOG_CORE, LOG_INFO, "ath MAC address: %s\n", a->mac);
        LOG_RECORD(LOG_CORE, LOG_INFO, "ath number of neighbors: %d\n", a->neighbour_count);
        LOG_RECORD(LOG_CORE, LOG_INFO, "ath nighbour list:\n");
        int number = 0;
        SA_LIST_FOR_EACH(n, &a->neighbours, struct neighbour, list)
        {
            LOG_RECORD(LOG_CORE, LOG_INFO, "*neighbour%d -> mac: %s - radioidx: %d - pattern: %d\n", number,
                       orvik_escaped<ORVIK_MAC_LEN>(n->mac).text, n->radioidx, n->pattern);
            ++number;
            // The result is not used: a link that could not be stored is missing below, and its
            // opposite then finds no partner.
            orvik_mesh_pair_link_create(c, a, n);
        }
        LOG_RECORD(LOG_CORE, LOG_INFO, "************************************\n");
    }

    SA_LIST_FOR_EACH(link, &c->mesh_link_list, struct mesh_link, list)
    {
        LOG_RECORD(LOG_CORE, LOG_DEBUG, "Mesh Link: %s and %s\n", link->ath_mac,
                   orvik_escaped<ORVIK_MAC_LEN>(link->neighbour_mac).text);
    }

    sa_list_head *head = &c->mesh_link_list;
    int number = 0;
    // Walked by hand because the inner loop starts in the middle and wraps. With links 0, 1, 2 and
    // node1 at 1, it visits 2, skips the head, visits 0 and stops.
    for (sa_list_head *node1 = head->next; node1 != head; node1 = node1->next, ++number) {
        struct mesh_link *l1 = SA_LIST_ENTRY(node1, struct mesh_link, list);
        LOG_RECORD(LOG_CORE, LOG_DEBUG, "Mesh Link %d: %s and %s\n", number, l1->ath_mac,
                   orvik_escaped<ORVIK_MAC_LEN>(l1->neighbour_mac).text);
        // Every other link, from the one after L1 round to L1; the head is no link.
        for (sa_list_head *node2 = node1->next; node2 != node1; node2 = node2->next) {
            // The head sits in the coordinator and not in a mesh_link, so SA_LIST_ENTRY on it
            // would give a bogus record.
            if (node2 == head)
                continue;
            struct mesh_link *l2 = SA_LIST_ENTRY(node2, struct mesh_link, list);
            LOG_RECORD(LOG_CORE, LOG_DEBUG, "Comparing MACs: %s and %s...\n", l1->ath_mac, l2->ath_mac);
            if (!is_reverse_link(l1, l2))
                continue;
            LOG_RECORD(LOG_CORE, LOG_INFO, "Generate MeshPair key with MAC: %s and %s...\n", l1->ath_mac,
                       l2->ath_mac);
            char key[ORVIK_KEY_LEN] = {};
            if (orvik_generate_mesh_pair_key(key, l1->ath, l2->ath) != 0) {
                LOG_RECORD(LOG_CORE, LOG_ERROR, "Error during mesh pair key generation\n");
                continue;
            }
            LOG_RECORD(LOG_CORE, LOG_INFO, "Add MeshPair key...\n");
            // Each two-way link is met twice, once from either end, with the same key. The second
            // meeting finds the pair and adds nothing.
            if (orvik_mesh_pair_find(c, key) != 0)
                continue;
            // The pair takes its radio from l1 alone; the radio of l2 is not compared.
            if (orvik_mesh_pair_add(c, l1->ath, l2->ath, key, l1->radio_id) == 0) {
                LOG_RECORD(LOG_CORE, LOG_INFO, "MeshPair key: %s correctly added\n", key);
                if (new_mesh_pairs != nullptr)
                    *new_mesh_pairs = true;
                break;
            }
        }
    }
    return 0;
}

// Clears the active flag of all trained pairs, then sets it again for those still present.
// `rx_update_needed` is written only when the pairs changed.
int orvik_mesh_pair_change(struct coordinator *c, bool *rx_update_needed)
{
    if (c == nullptr) {
        LOG_RECORD(LOG_CORE, LOG_ERROR, "NULL pointer exception for Coordinator\n");
        return ORVIK_PAIRS_SAME;
    }
    SA_LIST_FOR_EACH(tmp, &c->trained_mesh_pair_list, struct trained_mesh_pair, list)
    {
        tmp->active = false;
    }

    int pair_count = 0;
    int needing_training = 0;
    SA_LIST_FOR_EACH(mp, &c->mesh_pair_list, struct mesh_pair, list)
    {
        LOG_RECORD(LOG_CORE, LOG_INFO, "Check if Mesh Pair: %s and %s exists\n", mp->mac_L, mp->mac_R);
        SA_LIST_FOR_EACH(tmp, &c->trained_mesh_pair_list, struct trained_mesh_pair, list)
        {
            LOG_RECORD(LOG_CORE, LOG_INFO,
                       "Comparing with trained Mesh Pair: %s and %s and checking if it is active\n", tmp->mac_L,
                       tmp->mac_R);
            // Comparing left with left is enough, since both records carry the sides in key order.
            if (std::strncmp(tmp->mac_L, mp->mac_L, ORVIK_MAC_LEN) == 0 &&
                std::strncmp(tmp->mac_R, mp->mac_R, ORVIK_MAC_LEN) == 0) {
                mp->trained = true;
                tmp->active = true;
                LOG_RECORD(LOG_CORE, LOG_INFO, "Mesh Pair: %s and %s already trained and active\n", mp->mac_L,
                           mp->mac_R);
                break;
            }
        }
        // The flag may also come from orvik_mp_training, so a pair trained since it was generated
        // is not counted even without a trained record.
        if (!mp->trained) {
            LOG_RECORD(LOG_CORE, LOG_INFO, "Mesh Pair: %s and %s is not trained\n", mp->mac_L, mp->mac_R);
            ++needing_training;
        }
        ++pair_count;
    }
    LOG_RECORD(LOG_CORE, LOG_INFO, "Number of mesh pairs: %d\n", pair_count);
    LOG_RECORD(LOG_CORE, LOG_INFO, "Number of mesh pairs needing training: %d\n", needing_training);

    // Both tests are needed. With 2 trained pairs and 2 current ones, one of them new, the counts
    // agree but needing_training is 1; with 3 trained and 2 known ones left, needing_training is 0
    // but the counts differ.
    if (needing_training == 0 && pair_count == c->trained_mesh_pair_count)
        return ORVIK_PAIRS_SAME;

    LOG_RECORD(LOG_CORE, LOG_INFO, "Topology has changed from %d to %d\n", c->trained_mesh_pair_count, pair_count);
    // Compared before the purge, which lowers trained_mesh_pair_count.
    if (pair_count < c->trained_mesh_pair_count) {
        LOG_RECORD(LOG_CORE, LOG_INFO, "Some mesh pairs have been removed\n");
        orvik_check_trained_mesh_pair(c);
        if (rx_update_needed != nullptr)
            *rx_update_needed = true;
    } else {
        LOG_RECORD(LOG_CORE, LOG_INFO, "New mesh pairs have been added\n");
        if (rx_update_needed != nullptr)
            *rx_update_needed = false;
    }
    return ORVIK_PAIRS_CHANGED;
}

// The result is no truth value: changed is 0 and same is -1. `topology_changed` is only ever set
// to true, so the caller clears it beforehand.
int orvik_check_topology_mesh(struct coordinator *c, bool *topology_changed, bool *rx_update_needed)
{
    LOG_RECORD(LOG_CORE, LOG_INFO, "Checking topology changes\n");
    if (c == nullptr) {
        LOG_RECORD(LOG_CORE, LOG_ERROR, "NULL pointer exception for Coordinator\n");
        return ORVIK_TOPOLOGY_SAME;
    }
    LOG_RECORD(LOG_CORE, LOG_INFO, "Check if Mesh pairs are same\n");
    if (orvik_mesh_pair_change(c, rx_update_needed) == ORVIK_PAIRS_CHANGED) {
        LOG_RECORD(LOG_CORE, LOG_INFO, "Mesh pairs changed\n");
        if (topology_changed != nullptr)
            *topology_changed = true;
        return ORVIK_TOPOLOGY_CHANGED;
    }
    return ORVIK_TOPOLOGY_SAME;
}
