// Node registry: the ath entries built from discovery replies, their
// neighbours, the module clients the nodes report, and MAC sharing among
// the mesh nodes.
#include <arpa/inet.h>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "orvik_ath.h"
#include "orvik_commander.h"
#include "orvik_text.h"
#include "orvik_utils.h"

bool orvik_accept_discovery_line(const char *line, char *ip, char *mac, int *radioidx, int *eth_index)
{
    if (!orvik_parse_discovery_line(line, ip, mac, radioidx, eth_index))
        return false;
    // The MAC goes on into command frames, pair keys and the status file,
    // the address into connections: only well-formed ones.
    struct in_addr address {};
    if (!orvik_is_mac_text(mac) || inet_pton(AF_INET, ip, &address) != 1) {
        LOG_RECORD(LOG_CORE, LOG_WARNING, "Discovery reply dropped, malformed MAC or IPv4 address: `%s`\n",
                   orvik_escaped<ORVIK_DISCOVERY_RECEIVE_LEN>(line).text);
        return false;
    }
    return true;
}

// Registers the interface; no command. nullptr when memory is short.
static struct ath *add_interface(struct coordinator *c, const char *ip, const char *mac, int radioidx,
                                 int eth_index)
{
    auto *a = static_cast<struct ath *>(std::calloc(1, sizeof(struct ath)));
    if (a == nullptr) {
        LOG_RECORD(LOG_ATH, LOG_ERROR, "Memory allocation error for ath\n");
        return nullptr;
    }
    INIT_SA_LIST_HEAD(&a->list);
    sa_list_add(&a->list, &c->ath_list);
    c->ath_count++;
    INIT_SA_LIST_HEAD(&a->neighbours);
    a->neighbour_count = 0;

    orvik_copy_text(a->ip, sizeof a->ip, ip);
    std::size_t length = orvik_copy_text(a->mac, sizeof a->mac, mac);
    for (std::size_t i = 0; i < length; ++i)
        a->mac[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(a->mac[i])));
    a->radioidx = radioidx;
    a->eth_index = eth_index;
    a->is_mesh_node = false;
    a->rx_pattern = 0;
    return a;
}

// Fetches the module clients of the node of `a` (its interface 0) and stores
// them; when the node does not give them, `a` is taken out and released. 0 or -1.
static int fetch_clients_or_remove(struct coordinator *c, char *command, struct ath *a)
{
    char reply[ORVIK_REPLY_BUFFER_LEN] = {};
    if (orvik_get_module_client_list(command, a, reply) == -1) {
        LOG_RECORD(LOG_ATH, LOG_ERROR, "Error during get module client list\n");
        sa_list_del(&a->list);
        c->ath_count--;
        std::free(a);
        return -1;
    }
    LOG_RECORD(LOG_ATH, LOG_INFO, "ath: %s -> saving client macs with buffer: %s\n", a->mac,
               orvik_escaped<ORVIK_REPLY_BUFFER_LEN>(reply, true).text);
    orvik_save_client_macs(c, reply, a);
    LOG_RECORD(LOG_ATH, LOG_INFO, "ath: %s -> successfully inserted\n", a->mac);
    return 0;
}

void orvik_parse_broadcast_message(struct coordinator *c, char *broadcast_buffer)
{
    if (c == nullptr) {
        LOG_RECORD(LOG_CORE, LOG_ERROR, "NULL pointer exception for coordinator\n");
        return;
    }
    if (broadcast_buffer == nullptr)
        return;
    char *cursor = broadcast_buffer;
    int nodes = 0; // distinct addresses registered from this buffer
    int dropped = 0;
    int surplus_interfaces = 0;
    // Interfaces with index 0, one per node: asked for the node's clients.
    struct ath *to_ask[ORVIK_DISCOVERY_NODES_MAX];
    int asking = 0;
    for (char *line = orvik_cut_line(&cursor); line != nullptr; line = orvik_cut_line(&cursor)) {
        if (std::strchr(line, ',') == nullptr)
            continue;
        LOG_RECORD(LOG_CORE, LOG_DEBUG, "Token: %s\n", orvik_escaped<ORVIK_DISCOVERY_RECEIVE_LEN>(line).text);
        char ip[ORVIK_IP_LEN] = {};
        char mac[ORVIK_MAC_LEN] = {};
        int radioidx = 0;
        int eth_index = 0;
        if (!orvik_accept_discovery_line(line, ip, mac, &radioidx, &eth_index))
            continue;
        if (orvik_ath_find(c, ip, eth_index) != 0)
            continue;
        const int interfaces = orvik_ath_ip_interfaces(c, ip);
        const bool new_node = interfaces == 0;
        if (new_node && nodes >= ORVIK_DISCOVERY_NODES_MAX) {
            ++dropped;
            continue;
        }
        // Each interface is asked for its mesh list every pass: an address
        // naming more interfaces than a node has only adds commands.
        if (interfaces >= ORVIK_NODE_INTERFACES_MAX) {
            ++surplus_interfaces;
            continue;
        }
        struct ath *a = add_interface(c, ip, mac, radioidx, eth_index);
        if (a == nullptr)
            continue;
        if (new_node)
            ++nodes;
        if (eth_index == 0 && asking < ORVIK_DISCOVERY_NODES_MAX)
            to_ask[asking++] = a;
    }
    // Every interface is registered before the first node is asked for its
    // clients: while a node that does not answer holds the pass, whoever
    // reads the registry (the state file) sees every node of the replies.
    // A failure is logged and takes the interface out again; the others
    // are asked regardless.
    for (int i = 0; i < asking; ++i)
        (void)fetch_clients_or_remove(c, command, to_ask[i]);
    if (dropped > 0)
        LOG_RECORD(LOG_CORE, LOG_WARNING, "Discovery replies of more than %d nodes, %d reply lines dropped\n",
                   ORVIK_DISCOVERY_NODES_MAX, dropped);
    if (surplus_interfaces > 0)
        LOG_RECORD(LOG_CORE, LOG_WARNING,
                   "Discovery replies naming more than %d interfaces of one node, %d reply lines dropped\n",
                   ORVIK_NODE_INTERFACES_MAX, surplus_interfaces);
}

int orvik_ath_find(struct coordinator *c, const char *ip, int eth_index)
{
    if (c == nullptr) {
        LOG_RECORD(LOG_ATH, LOG_ERROR, "NULL pointer exception for coordinator\n");
        return -1;
    }
    if (ip == nullptr)
        return -1;
    SA_LIST_FOR_EACH(a, &c->ath_list, struct ath, list)
    {
        if (std::strncmp(a->ip, ip, ORVIK_IP_LEN) == 0 && a->eth_index == eth_index)
            return 1;
    }
    return 0;
}

int orvik_ath_add(struct coordinator *c, char *command, const char *ip, const char *mac, int radioidx,
                  int eth_index)
{
    if (c == nullptr) {
        LOG_RECORD(LOG_ATH, LOG_ERROR, "NULL pointer exception for coordinator\n");
        return -1;
    }
    struct ath *a = add_interface(c, ip, mac, radioidx, eth_index);
    if (a == nullptr)
        return -1;
    // A node's module clients are fetched through its interface 0 only.
    if (eth_index != 0)
        return 0;
    return fetch_clients_or_remove(c, command, a);
}

void orvik_save_client_macs(struct coordinator *c, char *text, struct ath *a)
{
    if (c == nullptr) {
        LOG_RECORD(LOG_ATH, LOG_ERROR, "NULL pointer exception for coordinator\n");
        return;
    }
    if (a == nullptr) {
        LOG_RECORD(LOG_ATH, LOG_ERROR, "NULL pointer exception for ath\n");
        return;
    }
    if (text == nullptr)
        return;
    char *cursor = text;
    for (char *line = orvik_cut_line(&cursor); line != nullptr; line = orvik_cut_line(&cursor)) {
        LOG_RECORD(LOG_ATH, LOG_DEBUG, "CMD 9: token: %s\n", orvik_escaped<ORVIK_REPLY_BUFFER_LEN>(line).text);
        char *comma = std::strchr(line, ',');
        if (comma != nullptr)
            *comma = '\0';
        if (line[0] == '\0')
            continue;
        auto *client = static_cast<struct module_client *>(std::calloc(1, sizeof(struct module_client)));
        if (client == nullptr) {
            LOG_RECORD(LOG_ATH, LOG_ERROR, "Memory allocation error for ath\n");
            return;
        }
        INIT_SA_LIST_HEAD(&client->list);
        sa_list_add(&client->list, &c->module_client_list);
        // A longer token is cut to the field; it then matches no interface.
        orvik_copy_text(client->mac, sizeof client->mac, line);
        orvik_copy_text(client->ip, sizeof client->ip, a->ip);
        c->module_client_count++;
    }
}

int orvik_ath_search(struct coordinator *c, struct ath **found, const char *mac)
{
    if (c == nullptr) {
        LOG_RECORD(LOG_ATH, LOG_ERROR, "NULL pointer exception for coordinator\n");
        return -1;
    }
    if (found == nullptr) {
        LOG_RECORD(LOG_ATH, LOG_ERROR, "NULL pointer exception for math\n");
        return -1;
    }
    if (mac == nullptr) {
        LOG_RECORD(LOG_ATH, LOG_ERROR, "NULL pointer exception for mac\n");
        return -1;
    }
    LOG_RECORD(LOG_ATH, LOG_INFO, "Mac to search: %s\n", mac);
    SA_LIST_FOR_EACH(a, &c->ath_list, struct ath, list)
    {
        LOG_RECORD(LOG_ATH, LOG_INFO, "-> compared with: %s\n", a->mac);
        if (std::strncmp(mac, a->mac, ORVIK_MAC_LEN) == 0) {
            *found = a;
            return 1;
        }
    }
    return 0;
}

// True when the node of `a` reported module clients and `mac` is not one of
// them. Its mesh optimization marks only clients that it was told about, so
// announcing any other MAC changes nothing there; on a large mesh those
// exchanges (each one a channel check on the node) were nearly all of the
// pairing time.
static bool node_lacks_client(struct coordinator *c, const struct ath *a, const char *mac)
{
    bool node_reported = false;
    SA_LIST_FOR_EACH(client, &c->module_client_list, struct module_client, list)
    {
        if (std::strncmp(client->ip, a->ip, ORVIK_IP_LEN) != 0)
            continue;
        if (std::strncmp(client->mac, mac, ORVIK_MAC_LEN) == 0)
            return false;
        node_reported = true;
    }
    return node_reported;
}

int orvik_share_ath_mac(struct coordinator *c, char *command)
{
    if (c == nullptr) {
        LOG_RECORD(LOG_ATH, LOG_ERROR, "NULL pointer exception for coordinator\n");
        return -1;
    }
    SA_LIST_FOR_EACH(a, &c->ath_list, struct ath, list)
    {
        if (!a->is_mesh_node)
            continue;
        SA_LIST_FOR_EACH(b, &c->ath_list, struct ath, list)
        {
            if (!b->is_mesh_node)
                continue;
            bool same = std::strncmp(a->mac, b->mac, ORVIK_MAC_LEN) == 0 && a->eth_index == b->eth_index;
            if (same || node_lacks_client(c, a, b->mac))
                continue;
            LOG_RECORD(LOG_ATH, LOG_DEBUG, "ath MAC address: %s\n", b->mac);
            (void)orvik_send_ath_mac(command, a, b->mac);
        }
        if (orvik_start_mesh_optimization(command, a, a->mac) != 0) {
            LOG_RECORD(LOG_ATH, LOG_ERROR, "Error during start mesh optimization\n");
            return -1;
        }
    }
    return 0;
}

void orvik_reset_ath_rx_stats(struct ath *a)
{
    if (a == nullptr) {
        LOG_RECORD(LOG_ATH, LOG_ERROR, "NULL pointer exception for ath\n");
        return;
    }
    for (float &score : a->rx_score)
        score = 0.0f;
    a->rx_pattern = -1;
}

void orvik_flush_ath_neighbors(struct ath *a)
{
    if (a == nullptr) {
        LOG_RECORD(LOG_ATH, LOG_ERROR, "NULL pointer exception for ath\n");
        return;
    }
    SA_LIST_FOR_EACH_SAFE(n, &a->neighbours, struct neighbour, list)
    {
        LOG_RECORD(LOG_CORE, LOG_INFO, "Deleting neighbor containing mac: %s\n",
                   orvik_escaped<ORVIK_MAC_LEN>(n->mac).text);
        sa_list_del(&n->list);
        std::free(n);
    }
    a->neighbour_count = 0;
}

void orvik_flush_ath(struct coordinator *c)
{
    if (c == nullptr) {
        LOG_RECORD(LOG_ATH, LOG_ERROR, "NULL pointer exception for coordinator\n");
        return;
    }
    SA_LIST_FOR_EACH_SAFE(a, &c->ath_list, struct ath, list)
    {
        LOG_RECORD(LOG_CORE, LOG_INFO, "Deleting ath containing ip: %s\n", a->ip);
        orvik_flush_ath_neighbors(a);
        sa_list_del(&a->list);
        std::free(a);
    }
    c->ath_count = 0;
}

void orvik_flush_module_client(struct coordinator *c)
{
    if (c == nullptr) {
        LOG_RECORD(LOG_ATH, LOG_ERROR, "NULL pointer exception for coordinator\n");
        return;
    }
    SA_LIST_FOR_EACH_SAFE(client, &c->module_client_list, struct module_client, list)
    {
        sa_list_del(&client->list);
        std::free(client);
    }
    c->module_client_count = 0;
}

struct ath_rx_memory *orvik_keep_rx_patterns(struct coordinator *c, int32_t *count)
{
    *count = 0;
    if (c == nullptr || c->ath_count <= 0)
        return nullptr;
    auto *kept = static_cast<struct ath_rx_memory *>(
        std::calloc(static_cast<size_t>(c->ath_count), sizeof(struct ath_rx_memory)));
    if (kept == nullptr)
        return nullptr;
    SA_LIST_FOR_EACH(a, &c->ath_list, struct ath, list)
    {
        if (*count >= c->ath_count)
            break;
        std::memcpy(kept[*count].mac, a->mac, ORVIK_MAC_LEN);
        kept[*count].rx_pattern = a->rx_pattern;
        ++*count;
    }
    return kept;
}

void orvik_restore_rx_patterns(struct coordinator *c, const struct ath_rx_memory *kept, int32_t count)
{
    if (c == nullptr || kept == nullptr)
        return;
    SA_LIST_FOR_EACH(a, &c->ath_list, struct ath, list)
    {
        for (int32_t i = 0; i < count; ++i) {
            if (std::strncmp(kept[i].mac, a->mac, ORVIK_MAC_LEN) == 0) {
                a->rx_pattern = kept[i].rx_pattern;
                break;
            }
        }
    }
}
