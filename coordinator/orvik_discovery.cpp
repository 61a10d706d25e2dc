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

// Whether every reply line of a datagram's text names the address the
// datagram came from. A line naming another address would put a node into
// the registry that never answered (or hide a real one); lines that are not
// reply lines are left to the parser, which skips them.
static bool names_its_sender(const char *text, const struct sockaddr_in *sender)
{
    char sender_text[INET_ADDRSTRLEN] = {};
    if (sender->sin_family != AF_INET ||
        inet_ntop(AF_INET, &sender->sin_addr, sender_text, sizeof sender_text) == nullptr)
        sender_text[0] = '\0';
    char copy[ORVIK_DISCOVERY_RECEIVE_LEN + 2];
    orvik_copy_text(copy, sizeof copy - 1, text);
    // Each line as the buffer will hold it, the last one with its line feed.
    std::size_t length = std::strlen(copy);
    copy[length] = '\n';
    copy[length + 1] = '\0';
    char *cursor = copy;
    for (char *line = orvik_cut_line(&cursor); line != nullptr; line = orvik_cut_line(&cursor)) {
        char ip[ORVIK_IP_LEN] = {};
        char mac[ORVIK_MAC_LEN] = {};
        int radioidx = 0;
        int eth_index = 0;
        if (orvik_parse_discovery_line(line, ip, mac, &radioidx, &eth_index) &&
            std::strncmp(ip, sender_text, sizeof ip) != 0)
            return false;
    }
    return true;
}

// Receives the replies to one query until a receive brings nothing (2 s
// timeout, error, or a datagram whose first byte is zero) or the collection's
// time is up. Each datagram's text becomes one line of `broadcast_buffer`;
// what would not fit is dropped, and so is a reply from another address
// than the one it names.
static void collect_replies(struct coordinator *c, char *broadcast_buffer, std::size_t broadcast_buffer_len)
{
    std::size_t used = 0;
    const int64_t started = orvik_monotonic_ms();
    for (;;) {
        if (orvik_monotonic_ms() - started >= ORVIK_DISCOVERY_COLLECTION_MS) {
            LOG_RECORD(LOG_CORE, LOG_WARNING, "Replies still arriving after %u ms, collection of replies stopped\n",
                       static_cast<unsigned>(ORVIK_DISCOVERY_COLLECTION_MS));
            return;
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
            return;
        }
        if (!names_its_sender(received, &c->sender_addr)) {
            char sender_text[INET_ADDRSTRLEN] = {};
            inet_ntop(AF_INET, &c->sender_addr.sin_addr, sender_text, sizeof sender_text);
            LOG_RECORD(LOG_CORE, LOG_WARNING,
                       "Discovery reply dropped, it names another address than its sender %s: `%s`\n", sender_text, orvik_escaped<ORVIK_DISCOVERY_RECEIVE_LEN>(received).text);
            continue;
        }
        std::size_t length = std::strlen(received);
        // The line, its line feed and the buffer's terminator must fit.
        if (used + length + 2 > broadcast_buffer_len) {
            LOG_RECORD(LOG_CORE, LOG_WARNING, "Broadcast buffer full, reply dropped: `%s`\n",
                       orvik_escaped<ORVIK_DISCOVERY_RECEIVE_LEN>(received).text);
            continue;
        }
        std::memcpy(broadcast_buffer + used, received, length);
        used += length;
        broadcast_buffer[used++] = '\n';
        broadcast_buffer[used] = '\0';
        LOG_RECORD(LOG_CORE, LOG_INFO, "Size of Temporary Broadcast Buffer: %d\n", static_cast<int>(length));
        LOG_RECORD(LOG_CORE, LOG_INFO, "Content of Temporary Broadcast Buffer: `%s`\n",
                   orvik_escaped<ORVIK_DISCOVERY_RECEIVE_LEN>(received).text);
    }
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
