#include "orvik_slv_responder.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <ifaddrs.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include "orvik_paths.h"
#include "orvik_protocol.h"
#include "orvik_slv_state.h"
#include "orvik_slv_tools.h"
#include "orvik_slv_utils.h"
#include "orvik_text.h"
#include "orvik_utils.h"

namespace {

constexpr std::size_t DATAGRAM_LEN = 1024;

// Interface index 0 or 1 -> the eth_index a reply carries for `role`.
int eth_index_for(int32_t role, int index)
{
    return role == 1 ? index : 0;
}

void current_ip(char out[ORVIK_IP_LEN])
{
    pthread_mutex_lock(&sas->lock);
    orvik_copy_text(out, ORVIK_IP_LEN, sas->ip);
    pthread_mutex_unlock(&sas->lock);
}

void log_querier(const struct sockaddr_in *querier, const char *mac)
{
    if (!log_enabled(LOG_SLV, LOG_INFO))
        return;
    char address[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &querier->sin_addr, address, sizeof address);
    LOG_RECORD(LOG_SLV, LOG_INFO, "Client connection information:\nIP: %s:%d, mac: %s\n", address,
               ntohs(querier->sin_port), mac);
}

// A socket whose datagrams leave from `ip`, the address the replies name.
// With several addresses on the LAN interface the kernel picks a reply's
// source by route, and the coordinator drops a reply that names another
// address than its sender. The system picks the port. -1 when there is no
// such socket (the address is not, or no longer, this host's): the
// listening socket answers then.
int socket_sending_from(const char *ip)
{
    struct sockaddr_in local {};
    local.sin_family = AF_INET;
    if (inet_pton(AF_INET, ip, &local.sin_addr) != 1)
        return -1;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (bind(fd, reinterpret_cast<const sockaddr *>(&local), sizeof local) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Looks up the MAC of interface `index` into `mac`, builds the discovery (or
// alive) reply for it into `buffer` and sends it to the querier, from the
// address it names when this host has it. An unknown role builds and sends
// nothing. -1 when the send failed, otherwise 0.
int reply_for_interface(int socket_fd, const struct sockaddr_in *querier, char *mac, int32_t role, int index,
                        bool alive, unsigned char *buffer)
{
    get_own_mac_ath(mac, index, role);
    log_querier(querier, mac);
    if (role != 0 && role != 1)
        return 0;
    char ip[ORVIK_IP_LEN];
    current_ip(ip);
    const int sending_fd = socket_sending_from(ip);
    if (sending_fd >= 0)
        socket_fd = sending_fd;
    std::size_t length = alive ? ORVIK_ALIVE_REPLY_LEN : ORVIK_DISCOVERY_REPLY_LEN;
    if (alive)
        orvik_build_alive_reply(buffer, ip, mac, ORVIK_RADIO_INDEX, eth_index_for(role, index));
    else
        orvik_build_discovery_reply(buffer, ip, mac, ORVIK_RADIO_INDEX, eth_index_for(role, index));
    const bool sent =
        sendto(socket_fd, buffer, length, 0, reinterpret_cast<const sockaddr *>(querier), sizeof *querier) >= 0;
    if (sending_fd >= 0)
        close(sending_fd);
    if (!sent) {
        LOG_RECORD(LOG_SLV, LOG_INFO, "Transmission error\n");
        return -1;
    }
    return 0;
}

// The replies are built in `buffer`, the responder's receive buffer.
void answer_discovery(int socket_fd, const struct sockaddr_in *querier, char *mac, unsigned char *buffer)
{
    if (orvik_config_load_options(orvik_lan_conf_path()) == 0)
        LOG_RECORD(LOG_SLV, LOG_INFO, "Default settings applied.\n");
    int32_t role = orvik_role();

    pthread_mutex_lock(&sas->lock);
    sas->slave_mac_count = 0;
    pthread_mutex_unlock(&sas->lock);
    orvik_get_clients(sas->clients);

    for (int index = 0; index < 2; ++index) {
        // A reply that cannot be sent drops this answer only; discovery goes on.
        if (reply_for_interface(socket_fd, querier, mac, role, index, false, buffer) != 0)
            return;
    }
}

} // namespace

int orvik_alive_message_handler(int socket_fd, const struct sockaddr_in *querier)
{
    int32_t role = orvik_role();
    unsigned char buffer[DATAGRAM_LEN] = {};
    char mac[ORVIK_MAC_LEN] = {};
    for (int index = 0; index < 2; ++index) {
        if (reply_for_interface(socket_fd, querier, mac, role, index, true, buffer) != 0)
            return -1;
        if (role != 1)
            return 0; // one reply for role 0
    }
    return 0;
}

void *orvik_answer_discovery_forever(void *)
{
    int socket_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (socket_fd < 0) {
        LOG_RECORD(LOG_SLV, LOG_INFO, "Socket creation error\n");
        return nullptr;
    }
    struct sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(ORVIK_DISCOVERY_PORT);
    if (bind(socket_fd, reinterpret_cast<sockaddr *>(&address), sizeof address) < 0) {
        LOG_RECORD(LOG_SLV, LOG_INFO, "Socket bind error\n");
        close(socket_fd);
        return nullptr;
    }
    LOG_RECORD(LOG_SLV, LOG_INFO, "Waiting broadcast message ...\n");

    char mac[ORVIK_MAC_LEN] = {};
    unsigned char datagram[DATAGRAM_LEN];
    for (;;) {
        struct sockaddr_in querier {};
        socklen_t querier_len = sizeof querier;
        // At most 1023 bytes, so the text is always terminated.
        ssize_t received = recvfrom(socket_fd, datagram, sizeof datagram - 1, 0,
                                    reinterpret_cast<sockaddr *>(&querier), &querier_len);
        if (received < 0) {
            LOG_RECORD(LOG_SLV, LOG_INFO, "Reception error\n");
            continue;
        }
        datagram[received] = '\0';
        const char *text = reinterpret_cast<const char *>(datagram);
        LOG_RECORD(LOG_SLV, LOG_INFO, "Received message: \n%s\n", orvik_escaped<DATAGRAM_LEN>(text).text);
        LOG_RECORD(LOG_SLV, LOG_INFO, "Received bytes: %d\n", static_cast<int>(received));

        switch (orvik_classify_query(text, static_cast<std::size_t>(received))) {
        case ORVIK_QUERY_DISCOVERY:
            answer_discovery(socket_fd, &querier, mac, datagram);
            break;
        case ORVIK_QUERY_ALIVE:
            LOG_RECORD(LOG_SLV, LOG_INFO, "Alive message\n");
            // A failed reply drops this answer only; the responder keeps serving.
            orvik_alive_message_handler(socket_fd, &querier);
            break;
        default:
            break;
        }
        // The buffer holds the last reply built, or the query when none was.
        LOG_RECORD(LOG_SLV, LOG_INFO, "Message sent:`%s`\n", orvik_escaped<DATAGRAM_LEN>(text).text);
    }
    return nullptr;
}

// A line of the uci answer: its first 4 characters name the MLD interface;
// the length the last line leaves counts.
static void note_mld_line(const char *line, void *length)
{
    char mld_ifname[5];
    orvik_copy_text(mld_ifname, sizeof mld_ifname, line);
    size_t mld_ifname_len = strlen(mld_ifname);
    LOG_RECORD(LOG_SLV, LOG_INFO, "mld_ifname: `%s` - mld_ifname_len %zu\n", mld_ifname, mld_ifname_len);
    *static_cast<size_t *>(length) = mld_ifname_len;
}

// The MAC lookup's filter, done here rather than by grep and head in the
// shell (a discovery answer waits for two lookups, and on a busy node every
// process counts against the querier's 2 s collection window): the first
// run of 17 characters out of [0-9:A-Za-z] in iw's output is the MAC, as
// `grep -Eo '[0-9:A-Za-z]{17}' | head -n 1` would print it. No such run
// leaves `mac` as it was.
struct mac_filter {
    char *mac;
    bool found;
};

static bool is_mac_character(char c)
{
    return c == ':' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

static void find_mac_in_line(const char *line, void *context)
{
    auto *filter = static_cast<mac_filter *>(context);
    if (filter->found)
        return;
    size_t run = 0;
    for (const char *p = line; *p != '\0'; ++p) {
        run = is_mac_character(*p) ? run + 1 : 0;
        if (run == ORVIK_MAC_LEN - 1) {
            memcpy(filter->mac, p + 1 - run, run);
            filter->mac[run] = '\0';
            filter->found = true;
            return;
        }
    }
}

void get_own_mac_ath(char *mac, int index, int32_t role)
{
    size_t mld_ifname_len = 0;
    orvik_shell_lines(ORVIK_TOOL_BACKHAUL_MLD_QUERY, note_mld_line, &mld_ifname_len);
    const char *ath_ifname = mld_ifname_len != 0 ? "ath2" : "ath23";
    LOG_RECORD(LOG_SLV, LOG_INFO, "ath_ifname: `%s`\n", ath_ifname);

    bool backhaul = role == 1 && index == 0;
    char command[256];
    orvik_tool_interface_info(command, sizeof command, backhaul ? ath_ifname : "ath22");
    mac_filter filter{mac, false};
    orvik_shell_lines(command, find_mac_in_line, &filter);
    if (backhaul)
        LOG_RECORD(LOG_SLV, LOG_INFO, "My mac for interface %s is: `%s`\n", ath_ifname, mac);
    else
        LOG_RECORD(LOG_SLV, LOG_INFO, "My mac for interface ath22 is: `%s`\n", mac);
}

int orvik_get_brlan_ip(char *out, std::size_t size, const char *name)
{
    if (out == nullptr || size == 0)
        return -1;
    out[0] = '\0';
    struct ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0)
        return -2;
    int result = -3;
    for (struct ifaddrs *entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET || entry->ifa_name == nullptr)
            continue;
        if (strncmp(entry->ifa_name, name, ORVIK_LAN_IFNAME_LEN) != 0)
            continue;
        char text[INET_ADDRSTRLEN] = {};
        const auto *ipv4 = reinterpret_cast<const struct sockaddr_in *>(entry->ifa_addr);
        if (inet_ntop(AF_INET, &ipv4->sin_addr, text, sizeof text) == nullptr)
            continue;
        orvik_copy_text(out, size, text);
        result = 0;
        break;
    }
    freeifaddrs(list);
    return result;
}

bool orvik_update_ip(const char found[ORVIK_IP_LEN])
{
    pthread_mutex_lock(&sas->lock);
    bool changed = memcmp(found, sas->ip, ORVIK_IP_LEN) != 0;
    char old[ORVIK_IP_LEN];
    memcpy(old, sas->ip, sizeof old);
    if (changed) {
        // Zero-filled, so that the next comparison over all 16 bytes does
        // not see the tail of a longer earlier address.
        memset(sas->ip, 0, sizeof sas->ip);
        orvik_copy_text(sas->ip, sizeof sas->ip, found);
    }
    pthread_mutex_unlock(&sas->lock);
    if (changed)
        LOG_RECORD(LOG_UTL, LOG_INFO, "br-lan IP changed from %s to %s\n", old, found);
    return changed;
}

void *orvik_monitor_ip(void *)
{
    for (;;) {
        char ifname[ORVIK_LAN_IFNAME_LEN];
        orvik_lan_ifname_copy(ifname);
        char found[ORVIK_IP_LEN] = {};
        int result = orvik_get_brlan_ip(found, sizeof found, ifname);
        if (result == 0)
            orvik_update_ip(found);
        if (found[0] == '\0')
            LOG_RECORD(LOG_UTL, LOG_INFO, "br-lan IP not available\n");
        else
            LOG_RECORD(LOG_UTL, LOG_INFO, "Current br-lan IP: %s\n", found);
        sleep(2);
    }
    return nullptr;
}

void orvik_monitor_ip_start()
{
    static pthread_once_t once = PTHREAD_ONCE_INIT;
    pthread_once(&once, [] {
        pthread_t monitor;
        if (pthread_create(&monitor, nullptr, orvik_monitor_ip, nullptr) == 0)
            pthread_detach(monitor);
    });
}
