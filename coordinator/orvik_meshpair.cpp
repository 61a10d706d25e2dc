// Mesh pair table: the mesh links as each node reports them, the mesh pairs
// built from links both ends report, and the trained copies that outlive a
// rediscovery.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "orvik_meshpair.h"
#include "orvik_text.h"
#include "orvik_utils.h"

// Allocates, looks up and frees the records on three coordinator lists and keeps each list's count
// in step with it. A caller generates a key from two nodes, looks it up and then adds the pair,
// since adding does not test for duplicates. Pairs and trained pairs each own a txcs table that is
// freed with the record, while their ath pointers are borrowed and stay untouched on a flush.
// Nodes need is_mesh_node set before a pair is added, or the pair is refused.
static void free_mesh_pair(struct mesh_pair *mp)
{
    std::free(mp->txcs);
    std::free(mp);
}

static void free_trained_mesh_pair(struct trained_mesh_pair *tmp)
{
    // free accepts null, so a record whose table allocation failed can be released here too.
    std::free(tmp->txcs);
    std::free(tmp);
}

// Gives 1 when the key is on the list, 0 when it is not or is null, and -1 without a coordinator.
// A caller that adds only on 0 therefore also holds back on the error.
int orvik_mesh_pair_find(struct coordinator *c, const char *key)
{
    if (c == nullptr) {
        LOG_RECORD(LOG_MP, LOG_ERROR, "NULL pointer exception for coordinator\n");
        return -1;
    }
    if (key == nullptr)
        return 0;
    SA_LIST_FOR_EACH(mp, &c->mesh_pair_list, struct mesh_pair, list)
    {
        if (std::strncmp(mp->key, key, ORVIK_KEY_LEN) == 0) {
            LOG_RECORD(LOG_MP, LOG_INFO, "MeshPair key: %s already exists\n", key);
            return 1;
        }
    }
    return 0;
}

// Records one direction only: `a` reported `n`. Two nodes that see each other give two links,
// which the pair generation matches later. The MACs are copied, but link->ath still points at the
// node, so the links have to be flushed before the nodes are freed.
int orvik_mesh_pair_link_create(struct coordinator *c, struct ath *a, struct neighbour *n)
{
    if (c == nullptr) {
        LOG_RECORD(LOG_MP, LOG_ERROR, "NULL pointer exception for coordinator\n");
        return -1;
    }
    if (a == nullptr) {
        LOG_RECORD(LOG_MP, LOG_ERROR, "NULL pointer exception for ath\n");
        return -1;
    }
    if (n == nullptr) {
        LOG_RECORD(LOG_MP, LOG_ERROR, "NULL pointer exception for neighbour\n");
        return -1;
    }
    auto *link = static_cast<struct mesh_link *>(std::calloc(1, sizeof(struct mesh_link)));
    if (link == nullptr) {
        LOG_RECORD(LOG_MP, LOG_ERROR, "Memory allocation error for mesh_link\n");
        return -1;
    }
    LOG_RECORD(LOG_MP, LOG_INFO, "Adding mesh link between %s and %s\n", a->mac,
               orvik_escaped<ORVIK_MAC_LEN>(n->mac).text);
    orvik_copy_text(link->ath_mac, sizeof link->ath_mac, a->mac);
    orvik_copy_text(link->neighbour_mac, sizeof link->neighbour_mac, n->mac);
    link->radio_id = n->radioidx;
    link->ath = a;
    INIT_SA_LIST_HEAD(&link->list);
    sa_list_add(&link->list, &c->mesh_link_list);
    c->mesh_link_count++;
    return 0;
}

// Puts the MAC that sorts first in front, so both directions of a link give the same key: nodes
// ending in :01 and :02 give "...:01-...:02" whichever is passed as `a`. Equal MACs give -1. `key`
// needs room for ORVIK_KEY_LEN bytes.
int orvik_generate_mesh_pair_key(char *key, struct ath *a, struct ath *b)
{
    if (key == nullptr || a == nullptr || b == nullptr)
        return -1;
    int order = std::strncmp(a->mac, b->mac, ORVIK_MAC_LEN);
    if (order == 0)
        return -1;
    const char *first = order < 0 ? a->mac : b->mac;
    const char *second = order < 0 ? b->mac : a->mac;
    snprintf(key, ORVIK_KEY_LEN, "%s-%s", first, second);
    LOG_RECORD(LOG_MP, LOG_INFO, "Generated key: %s\n", key);
    return 0;
}

int orvik_split_meshkey(const char *key, char *mac1, char *mac2)
{
    if (key == nullptr || mac1 == nullptr || mac2 == nullptr)
        return -1;
    const char *separator = std::strchr(key, '-');
    if (separator == nullptr) {
        LOG_RECORD(LOG_MP, LOG_ERROR, "Invalid key format: (%s), missing separator\n", key);
        return -1;
    }
    // This copy is bounded by ORVIK_MAC_LEN and not by the separator, so the first MAC must have
    // its full length. Both outputs need ORVIK_MAC_LEN bytes.
    orvik_copy_text(mac1, ORVIK_MAC_LEN, key);
    orvik_copy_text(mac2, ORVIK_MAC_LEN, separator + 1);
    LOG_RECORD(LOG_MP, LOG_DEBUG, "Split key: %s into mac1: %s and mac2: %s\n", key, mac1, mac2);
    return 0;
}

// Returns 0 only when the pair is on the list and counted; every other way out gives -1 and leaves
// the list as it was. A null key is caught by the split.
int orvik_mesh_pair_add(struct coordinator *c, struct ath *a, struct ath *b, const char *key, int radio_index)
{
    if (c == nullptr) {
        LOG_RECORD(LOG_MP, LOG_ERROR, "NULL pointer exception for coordinator\n");
        return -1;
    }
    if (a == nullptr || b == nullptr) {
        LOG_RECORD(LOG_MP, LOG_ERROR, "NULL pointer exception for ath or neigh\n");
        return -1;
    }
    char mac1[ORVIK_MAC_LEN] = {};
    char mac2[ORVIK_MAC_LEN] = {};
    if (orvik_split_meshkey(key, mac1, mac2) != 0) {
        LOG_RECORD(LOG_MP, LOG_ERROR, "Error splitting mesh key: %s\n", key ? key : "(null)");
        return -1;
    }
    auto *mp = static_cast<struct mesh_pair *>(std::calloc(1, sizeof(struct mesh_pair)));
    if (mp == nullptr) {
        LOG_RECORD(LOG_MP, LOG_ERROR, "Memory allocation error for meshpair\n");
        return -1;
    }
    orvik_copy_text(mp->mac_L, sizeof mp->mac_L, ORVIK_ZERO_MAC);
    orvik_copy_text(mp->mac_R, sizeof mp->mac_R, ORVIK_ZERO_MAC);
    mp->radio_id = radio_index;
    orvik_copy_text(mp->key, sizeof mp->key, key);
    mp->trained = false;
    mp->txcs_count = 0;

    // The full table is allocated at once because the training writes entries by index and does
    // not grow it.
    mp->txcs = static_cast<struct txcs *>(std::calloc(ORVIK_TXCS_ENTRIES, sizeof(struct txcs)));
    if (mp->txcs == nullptr) {
        LOG_RECORD(LOG_MP, LOG_ERROR, "Memory allocation error\n");
    } else if (!a->is_mesh_node || !b->is_mesh_node) {
        LOG_RECORD(LOG_MP, LOG_INFO, "***key: %s***\n", key);
        LOG_RECORD(LOG_MP, LOG_INFO, "One of the macs does not exists\n");
    } else {
        // The left node is the one whose MAC comes first in the key.
        bool a_is_left = std::strncmp(a->mac, mac1, ORVIK_MAC_LEN) == 0;
        // Sides follow the key and not the argument order, so (a, b) and (b, a) give the same left
        // node. When `a` is not the first MAC, `b` is taken as left without a test, so the key
        // must come from these two nodes.
        struct ath *left = a_is_left ? a : b;
        struct ath *right = a_is_left ? b : a;
        mp->left_ath = left;
        orvik_copy_text(mp->ip_L, sizeof mp->ip_L, left->ip);
        orvik_copy_text(mp->mac_L, sizeof mp->mac_L, left->mac);
        mp->right_ath = right;
        orvik_copy_text(mp->ip_R, sizeof mp->ip_R, right->ip);
        orvik_copy_text(mp->mac_R, sizeof mp->mac_R, right->mac);
        INIT_SA_LIST_HEAD(&mp->list);
        sa_list_add(&mp->list, &c->mesh_pair_list);
        c->mesh_pair_count++;
        return 0;
    }
    // Reached when the table is missing or a node is unmarked. The record is not linked yet, so it
    // is freed without being unlinked.
    LOG_RECORD(LOG_MP, LOG_INFO, "Error during mesh pair add\n");
    free_mesh_pair(mp);
    return -1;
}

// Copies the table by value, because orvik_flush_mesh_pairs frees the one `mp` owns. `mp` itself
// stays on its list. The copy is marked trained whatever mp->trained says, and its tx patterns
// stay 0 until orvik_compute_best_mp_training sets them.
int orvik_trained_mesh_pair_add(struct coordinator *c, struct mesh_pair *mp)
{
    if (c == nullptr) {
        LOG_RECORD(LOG_MP, LOG_ERROR, "NULL pointer exception for coordinator\n");
        return -1;
    }
    if (mp == nullptr) {
        LOG_RECORD(LOG_MP, LOG_ERROR, "NULL pointer exception for mesh_pair\n");
        return -1;
    }
    auto *tmp = static_cast<struct trained_mesh_pair *>(std::calloc(1, sizeof(struct trained_mesh_pair)));
    if (tmp == nullptr) {
        LOG_RECORD(LOG_MP, LOG_ERROR, "Memory allocation error for trained_mesh_pair\n");
        return -1;
    }
    orvik_copy_text(tmp->mac_L, sizeof tmp->mac_L, mp->mac_L);
    orvik_copy_text(tmp->mac_R, sizeof tmp->mac_R, mp->mac_R);
    tmp->radio_id = mp->radio_id;
    orvik_copy_text(tmp->key, sizeof tmp->key, mp->key);
    tmp->txcs_count = mp->txcs_count;
    tmp->trained = true;
    tmp->txcs = static_cast<struct txcs *>(std::calloc(ORVIK_TXCS_ENTRIES, sizeof(struct txcs)));
    if (tmp->txcs == nullptr) {
        LOG_RECORD(LOG_MP, LOG_ERROR, "Memory allocation error\n");
        LOG_RECORD(LOG_MP, LOG_INFO, "Error during trained mesh pair add\n");
        free_trained_mesh_pair(tmp);
        return -1;
    }
    if (mp->txcs != nullptr)
        std::memcpy(tmp->txcs, mp->txcs, ORVIK_TXCS_ENTRIES * sizeof(struct txcs));
    tmp->right_ath = mp->right_ath;
    tmp->left_ath = mp->left_ath;
    orvik_copy_text(tmp->ip_L, sizeof tmp->ip_L, mp->ip_L);
    orvik_copy_text(tmp->ip_R, sizeof tmp->ip_R, mp->ip_R);
    // A new record starts active, so a purge that runs before the next comparison keeps it.
    tmp->active = true;
    INIT_SA_LIST_HEAD(&tmp->list);
    sa_list_add(&tmp->list, &c->trained_mesh_pair_list);
    c->trained_mesh_pair_count++;
    LOG_RECORD(LOG_MP, LOG_INFO, "Trained mesh pair added: %s\n", tmp->key);
    return 0;
}

// Drops the trained pairs whose active flag is off. The flag means something only after
// orvik_mesh_pair_change has cleared and set it again, so that comparison comes first.
void orvik_check_trained_mesh_pair(struct coordinator *c)
{
    if (c == nullptr) {
        LOG_RECORD(LOG_MP, LOG_ERROR, "NULL pointer exception for coordinator\n");
        return;
    }
    SA_LIST_FOR_EACH_SAFE(tmp, &c->trained_mesh_pair_list, struct trained_mesh_pair, list)
    {
        if (tmp->active || !tmp->trained)
            continue;
        LOG_RECORD(LOG_MP, LOG_INFO, "Deleting trained_mesh_pair with key %s\n", tmp->key);
        // Unlinked before the free, since unlinking uses the list node inside the record.
        sa_list_del(&tmp->list);
        free_trained_mesh_pair(tmp);
        c->trained_mesh_pair_count--;
    }
}

// Marks each node whose MAC is also in the module client list. The flag is only ever set here, so
// a node without a match keeps its earlier value, and the result is 0 even when nothing matched.
int orvik_add_allow_mac_for_mesh_pair(struct coordinator *c)
{
    if (c == nullptr) {
        LOG_RECORD(LOG_MP, LOG_ERROR, "NULL pointer exception for coordinator\n");
        return -1;
    }
    SA_LIST_FOR_EACH(a, &c->ath_list, struct ath, list)
    {
        LOG_RECORD(LOG_MP, LOG_DEBUG, "Check mac: %s eth: %d...\n", a->mac, a->eth_index);
        SA_LIST_FOR_EACH(client, &c->module_client_list, struct module_client, list)
        {
            LOG_RECORD(LOG_MP, LOG_DEBUG, "compare with mac: %s...\n", orvik_escaped<ORVIK_MAC_LEN>(client->mac).text);
            if (std::strncmp(client->mac, a->mac, ORVIK_MAC_LEN) == 0) {
                LOG_RECORD(LOG_MP, LOG_DEBUG, "Client %s exists and it is a mesh node\n",
                           orvik_escaped<ORVIK_MAC_LEN>(client->mac).text);
                a->is_mesh_node = true;
                break;
            }
        }
    }
    return 0;
}

// Tells which end of the pair the node is, by IP: 0 for left, 1 for right, -1 for neither or a
// null argument. As 0 is a match, the result must not be used as a truth value.
int orvik_check_ath_in_mesh_pair(struct trained_mesh_pair *tmp, struct ath *a)
{
    if (tmp == nullptr || a == nullptr)
        return -1;
    if (std::strncmp(a->ip, tmp->ip_L, ORVIK_IP_LEN) == 0)
        return 0;
    if (std::strncmp(a->ip, tmp->ip_R, ORVIK_IP_LEN) == 0)
        return 1;
    return -1;
}

void orvik_flush_trained_mesh_pairs(struct coordinator *c)
{
    if (c == nullptr) {
        LOG_RECORD(LOG_MP, LOG_ERROR, "NULL pointer exception for coordinator\n");
        return;
    }
    SA_LIST_FOR_EACH_SAFE(tmp, &c->trained_mesh_pair_list, struct trained_mesh_pair, list)
    {
        LOG_RECORD(LOG_MP, LOG_INFO, "Deleting trained mesh_pair left ip: %s - right ip: %s\n", tmp->ip_L,
                   tmp->ip_R);
        sa_list_del(&tmp->list);
        free_trained_mesh_pair(tmp);
    }
    c->trained_mesh_pair_count = 0;
}

// Pairs and links go together: the generation appends links without looking for old ones, so links
// left behind would be matched again. Trained pairs are kept.
void orvik_flush_mesh_pairs(struct coordinator *c)
{
    if (c == nullptr) {
        LOG_RECORD(LOG_MP, LOG_ERROR, "NULL pointer exception for coordinator\n");
        return;
    }
    SA_LIST_FOR_EACH_SAFE(mp, &c->mesh_pair_list, struct mesh_pair, list)
    {
        LOG_RECORD(LOG_MP, LOG_INFO, "Deleting mesh_pair left ip: %s - right ip: %s\n", mp->ip_L, mp->ip_R);
        sa_list_del(&mp->list);
        free_mesh_pair(mp);
    }
    c->mesh_pair_count = 0;
    SA_LIST_FOR_EACH_SAFE(link, &c->mesh_link_list, struct mesh_link, list)
    {
        LOG_RECORD(LOG_MP, LOG_INFO, "Deleting mesh_links left mac: %s - right mac: %s\n", link->ath_mac,
                   orvik_escaped<ORVIK_MAC_LEN>(link->neighbour_mac).text);
        sa_list_del(&link->list);
        std::free(link);
    }
    c->mesh_link_count = 0;
}
