// The coordinator's side of node discovery: the "IP?" query, sent at most
// once a minute, and the collection of the replies into the main loop's
// broadcast buffer.
#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "orvik_discovery.h"
#include "orvik_protocol.h"
#include "orvik_socket.h"
#include "orvik_text.h"
#include "orvik_utils.h"

const int32_t sendto_timeout = 60000;

in_addr_t orvik_broadcast_address_value(const char *text)
{
    // The settings are reloaded every second: warn once per rejected text.
    static char last_rejected[ORVIK_IP_LEN] = {};
    struct in_addr address {};
    if (inet_pton(AF_INET, text, &address) != 1) {
        if (std::strncmp(last_rejected, text, sizeof last_rejected) != 0)
            LOG_RECORD(LOG_CORE, LOG_WARNING,
                       "broadcast_address `%s` is not a dotted IPv4 address, using 255.255.255.255\n",
                       orvik_escaped<ORVIK_IP_LEN>(text).text);
        orvik_copy_text(last_rejected, sizeof last_rejected, text);
        return htonl(INADDR_NONE);
    }
    last_rejected[0] = '\0';
    return address.s_addr;
}

int orvik_coordinator_init(struct coordinator *c, coordinator_options *options)
{
    if (c == nullptr) {
        LOG_RECORD(LOG_CORE, LOG_ERROR, "NULL pointer exception for Coordinator\n");
        return -1;
    }
    c->sock = -1;
    if (options == nullptr) {
        LOG_RECORD(LOG_CORE, LOG_ERROR, "NULL pointer exception for options\n");
        return -1;
    }
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        LOG_RECORD(LOG_CORE, LOG_ERROR, "Socket creation error\n");
        return -1;
    }
    int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
        LOG_RECORD(LOG_CORE, LOG_ERROR, "Socket option 2 error\n");
        close(fd);
        return -1;
    }
    // A missing timeout only makes a call wait longer; it is not fatal.
    (void)orvik_set_socket_timeout(fd, SO_RCVTIMEO, 2);
    (void)orvik_set_socket_timeout(fd, SO_SNDTIMEO, 1);
    c->sock = fd;

    std::memset(&c->broadcast_addr, 0, sizeof c->broadcast_addr);
    c->broadcast_addr.sin_family = AF_INET;
    c->broadcast_addr.sin_port = htons(options->broadcast_port);
    c->broadcast_addr.sin_addr.s_addr = orvik_broadcast_address_value(options->broadcast_address);

    INIT_SA_LIST_HEAD(&c->ath_list);
    INIT_SA_LIST_HEAD(&c->mesh_pair_list);
    INIT_SA_LIST_HEAD(&c->trained_mesh_pair_list);
    INIT_SA_LIST_HEAD(&c->mesh_link_list);
    INIT_SA_LIST_HEAD(&c->module_client_list);
    c->ath_count = 0;
    c->mesh_pair_count = 0;
    c->trained_mesh_pair_count = 0;
    c->mesh_link_count = 0;
    c->module_client_count = 0;

    c->last_broadcast_ms = uptime_ms();
    c->broadcast_sent = false;
    c->last_check_hour = 25;
    c->period_start_minute = 0;
    return 0;
}

void orvik_reset_coordinator_counters(struct coordinator *c)
{
    if (c == nullptr) {
        LOG_RECORD(LOG_CORE, LOG_ERROR, "NULL pointer exception for Coordinator\n");
        return;
    }
    c->mesh_pair_count = 0;
    c->mesh_link_count = 0;
}

// The whole collection of one query's replies: a genuine mesh of 64 nodes
// answers within a few seconds, so 10 s leaves it room on a loaded router,
// while a sender that never pauses for 2 s holds the loop no longer than this
// (plus the last receive's 2 s). Timed on the monotonic clock: the wall
// clock is often set (NTP at boot) just when the first query goes out.
constexpr int64_t ORVIK_DISCOVERY_COLLECTION_MS = 10000;

// What one sender may put into one collection: a node answers with one line
// per interface (ORVIK_NODE_INTERFACES_MAX), each naming the sender's address.
struct sender_share {
    struct in_addr address;
    int eth_index[ORVIK_NODE_INTERFACES_MAX];
    int lines;
};

// The collection's counts of what it did not keep, logged once at its end.
struct collection_drops {
    int junk;          // datagrams without a well-formed reply line
    int foreign;       // reply lines naming another address than their sender
    int surplus;       // reply lines beyond a sender's share
    int senders;       // reply lines of senders beyond ORVIK_DISCOVERY_NODES_MAX
};

static bool is_reply_line(const char *line, char *ip, int *eth_index)
{
    char mac[ORVIK_MAC_LEN] = {};
    int radioidx = 0;
    struct in_addr address {};
    return orvik_parse_discovery_line(line, ip, mac, &radioidx, eth_index) && orvik_is_mac_text(mac) &&
           inet_pton(AF_INET, ip, &address) == 1;
}

static sender_share *share_of(sender_share *shares, int *count, struct in_addr address)
{
    for (int i = 0; i < *count; ++i)
        if (shares[i].address.s_addr == address.s_addr)
            return &shares[i];
    if (*count >= ORVIK_DISCOVERY_NODES_MAX)
        return nullptr;
    sender_share *share = &shares[(*count)++];
    *share = sender_share{};
    share->address = address;
    return share;
}

// Appends `line` and a line feed to the buffer when they fit with its terminator.
static bool keep_line(const char *line, char *broadcast_buffer, std::size_t broadcast_buffer_len, std::size_t *used)
{
    std::size_t length = std::strlen(line);
    if (*used + length + 2 > broadcast_buffer_len) {
        LOG_RECORD(LOG_CORE, LOG_WARNING, "Broadcast buffer full, reply dropped: `%s`\n",
                   orvik_escaped<ORVIK_DISCOVERY_RECEIVE_LEN>(line).text);
        return false;
    }
    std::memcpy(broadcast_buffer + *used, line, length);
    *used += length;
    broadcast_buffer[(*used)++] = '\n';
    broadcast_buffer[*used] = '\0';
    LOG_RECORD(LOG_CORE, LOG_INFO, "Size of Temporary Broadcast Buffer: %d\n", static_cast<int>(length));
    LOG_RECORD(LOG_CORE, LOG_INFO, "Content of Temporary Broadcast Buffer: `%s`\n",
               orvik_escaped<ORVIK_DISCOVERY_RECEIVE_LEN>(line).text);
    return true;
}

// Keeps the reply lines of one datagram that name its sender, within the
// sender's share; everything else is counted in `drops` and takes no room.
static void take_datagram(const char *text, const struct sockaddr_in *sender, sender_share *shares, int *share_count,
                          collection_drops *drops, char *broadcast_buffer, std::size_t broadcast_buffer_len,
                          std::size_t *used)
{
    char sender_text[INET_ADDRSTRLEN] = {};
    if (sender->sin_family != AF_INET ||
        inet_ntop(AF_INET, &sender->sin_addr, sender_text, sizeof sender_text) == nullptr)
        sender_text[0] = '\0';
    char copy[ORVIK_DISCOVERY_RECEIVE_LEN + 2];
    orvik_copy_text(copy, sizeof copy - 1, text);
    // Each line as the buffer would hold it, the last one with its line feed.
    std::size_t length = std::strlen(copy);
    copy[length] = '\n';
    copy[length + 1] = '\0';
    bool any_reply = false;
    char *cursor = copy;
    for (char *line = orvik_cut_line(&cursor); line != nullptr; line = orvik_cut_line(&cursor)) {
        char ip[ORVIK_IP_LEN] = {};
        int eth_index = 0;
        if (!is_reply_line(line, ip, &eth_index))
            continue;
        any_reply = true;
        // A line naming another address would put a node into the registry
        // that never answered (or hide a real one).
        if (std::strncmp(ip, sender_text, sizeof ip) != 0) {
            if (drops->foreign++ == 0)
                LOG_RECORD(LOG_CORE, LOG_WARNING,
                           "Discovery reply dropped, it names another address than its sender %s: `%s`\n",
                           sender_text, orvik_escaped<ORVIK_DISCOVERY_RECEIVE_LEN>(line).text);
            continue;
        }
        sender_share *share = share_of(shares, share_count, sender->sin_addr);
        if (share == nullptr) {
            ++drops->senders;
            continue;
        }
        bool known = false;
        for (int i = 0; i < share->lines; ++i)
            known = known || share->eth_index[i] == eth_index;
        if (known)
            continue; // a node of role 0 names its interface twice
        if (share->lines >= ORVIK_NODE_INTERFACES_MAX) {
            ++drops->surplus;
            continue;
        }
        if (keep_line(line, broadcast_buffer, broadcast_buffer_len, used))
            share->eth_index[share->lines++] = eth_index;
    }
    if (!any_reply)
        ++drops->junk;
}

static void log_drops(const collection_drops &drops)
{
    if (drops.junk > 0)
        LOG_RECORD(LOG_CORE, LOG_WARNING, "Discovery: %d datagrams without a reply line dropped\n", drops.junk);
    if (drops.foreign > 0)
        LOG_RECORD(LOG_CORE, LOG_WARNING, "Discovery: %d reply lines naming another address than their sender dropped\n",
                   drops.foreign);
    if (drops.surplus > 0)
        LOG_RECORD(LOG_CORE, LOG_WARNING, "Discovery: %d reply lines beyond %d interfaces of one sender dropped\n",
                   drops.surplus, ORVIK_NODE_INTERFACES_MAX);
    if (drops.senders > 0)
        LOG_RECORD(LOG_CORE, LOG_WARNING, "Discovery: %d reply lines of senders beyond %d dropped\n", drops.senders,
                   ORVIK_DISCOVERY_NODES_MAX);
}

// Reads and discards what queued on the socket since the last collection:
// the replies to this query are what is collected, not what a sender put
// there in between.
static void discard_queued(int sock)
{
    char scratch[ORVIK_DISCOVERY_RECEIVE_LEN];
    int discarded = 0;
    while (discarded < ORVIK_DISCOVERY_DISCARD_MAX && recv(sock, scratch, sizeof scratch, MSG_DONTWAIT) >= 0)
        ++discarded;
    if (discarded > 0)
        LOG_RECORD(LOG_CORE, LOG_WARNING, "Discovery: %d datagrams received between queries discarded\n", discarded);
}

// Receives the replies to one query until a receive brings nothing (2 s
// timeout, error, or a datagram whose first byte is zero) or the collection's
// time is up. The well-formed reply lines that name their datagram's sender
// become lines of `broadcast_buffer`, at most ORVIK_NODE_INTERFACES_MAX per
// sender and of at most ORVIK_DISCOVERY_NODES_MAX senders; nothing else
// takes room, so no sender can keep another's replies out.
static void collect_replies(struct coordinator *c, char *broadcast_buffer, std::size_t broadcast_buffer_len)
{
    std::size_t used = 0;
    sender_share shares[ORVIK_DISCOVERY_NODES_MAX];
    int share_count = 0;
    collection_drops drops{};
    const int64_t started = orvik_monotonic_ms();
    for (;;) {
        if (orvik_monotonic_ms() - started >= ORVIK_DISCOVERY_COLLECTION_MS) {
            LOG_RECORD(LOG_CORE, LOG_WARNING, "Replies still arriving after %u ms, collection of replies stopped\n",
                       static_cast<unsigned>(ORVIK_DISCOVERY_COLLECTION_MS));
            break;
        }
        // One byte more than is received, so the text is always terminated.
        char received[ORVIK_DISCOVERY_RECEIVE_LEN + 1];
        std::memset(received, 0, sizeof received);
        socklen_t sender_len = sizeof c->sender_addr;
        ssize_t n = recvfrom(c->sock, received, ORVIK_DISCOVERY_RECEIVE_LEN, 0,
                             reinterpret_cast<struct sockaddr *>(&c->sender_addr), &sender_len);
        (void)n; // an error or timeout leaves the buffer empty, which ends the collection
        if (received[0] == '\0') {
            LOG_RECORD(LOG_CORE, LOG_INFO, " No bytes received. Size of temporary broadcast buffer: %d\n",
                       static_cast<int>(std::strlen(received)));
            break;
        }
        take_datagram(received, &c->sender_addr, shares, &share_count, &drops, broadcast_buffer, broadcast_buffer_len,
                      &used);
    }
    log_drops(drops);
}

int orvik_mesh_nodes_discovery(struct coordinator *c, int32_t *replies_pending, char *broadcast_buffer,
                               std::size_t broadcast_buffer_len)
{
    if (c == nullptr) {
        LOG_RECORD(LOG_CORE, LOG_ERROR, "NULL pointer exception for Coordinator\n");
        return -1;
    }
    if (replies_pending == nullptr || broadcast_buffer == nullptr || broadcast_buffer_len == 0) {
        LOG_RECORD(LOG_CORE, LOG_ERROR, "NULL pointer exception for broadcast_buffer\n");
        return -1;
    }
    int32_t now = uptime_ms();
    std::memset(broadcast_buffer, 0, broadcast_buffer_len);

    if (c->broadcast_sent && timediff(now, c->last_broadcast_ms) < static_cast<uint32_t>(sendto_timeout))
        return 0;

    discard_queued(c->sock);
    LOG_RECORD(LOG_CORE, LOG_INFO, "Sending broadcast message to %s:%d\n", inet_ntoa(c->broadcast_addr.sin_addr),
               ntohs(c->broadcast_addr.sin_port));
    ssize_t sent = sendto(c->sock, ORVIK_DISCOVERY_QUERY, ORVIK_DISCOVERY_QUERY_LEN, 0,
                          reinterpret_cast<const struct sockaddr *>(&c->broadcast_addr), sizeof c->broadcast_addr);
    if (sent < 0) {
        LOG_RECORD(LOG_CORE, LOG_INFO, "Transmission error\n");
        return -1;
    }
    LOG_RECORD(LOG_CORE, LOG_INFO, "Transmitted bytes: %d\n", static_cast<int>(sent));

    c->last_broadcast_ms = now;
    c->broadcast_sent = true;
    *replies_pending = 1;
    orvik_reset_coordinator_counters(c);

    collect_replies(c, broadcast_buffer, broadcast_buffer_len);
    return 0;
}
