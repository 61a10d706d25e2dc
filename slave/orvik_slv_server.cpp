#include "orvik_slv_server.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "orvik_protocol.h"
#include "orvik_slv_state.h"
#include "orvik_slv_fallback.h"
#include "orvik_slv_radio.h"
#include "orvik_slv_responder.h"
#include "orvik_slv_traffic.h"
#include "orvik_slv_utils.h"
#include "orvik_socket.h"
#include "orvik_text.h"
#include "orvik_utils.h"

namespace {

constexpr std::size_t REQUEST_LEN = ORVIK_COMMAND_FRAME_LEN;

// strerror_r returns an int and fills the buffer (POSIX, musl) or returns the
// text (glibc with _GNU_SOURCE, which g++ always defines); overloading on the
// result type takes either without naming a C library.
[[maybe_unused]] const char *error_text_of(int result, const char *buffer)
{
    return result == 0 ? buffer : "Unknown error";
}

[[maybe_unused]] const char *error_text_of(const char *text, const char *)
{
    return text;
}

void send_text(int connection, const char *text, std::size_t length)
{
    if (length == 0)
        return;
    // A peer that has gone must not stop the server: no signal, just the warning.
    if (send(connection, text, length, MSG_NOSIGNAL) < 0 && errno == EPIPE)
        LOG_RECORD(LOG_SLV, LOG_WARNING, "SIGPIPE received, ignoring it.\n");
}

void send_terminator(int connection, const char *terminator)
{
    send_text(connection, terminator, strlen(terminator));
}

// Data, the pause that keeps it apart from the terminator, then "ack".
void send_data_and_ack(int connection, const char *data)
{
    send_text(connection, data, strlen(data));
    orvik_sleep_ms(ORVIK_REPLY_PAUSE_MS);
    send_terminator(connection, ORVIK_ACK);
}

void set_pattern(const orvik_request &request)
{
    // All three radio commands or none: a malformed MAC would leave the
    // receive and default transmit patterns changed with the peer's refused,
    // and would be armed into the fallback too. (An over-long one never gets here.)
    if (!orvik_is_mac_text(request.mac)) {
        LOG_RECORD(LOG_SLV, LOG_ERROR, "Set pattern: refused malformed MAC address, nothing changed\n");
        return;
    }
    orvik_delay_lock();
    orvik_apply_pattern_change(request.argument, request.mac);
    orvik_delay_unlock();

    orvik_fallback_text fallback{};
    // A delay the timer cannot hold counts as text that does not parse.
    bool usable = orvik_parse_fallback_text(request.ip, &fallback) == 4 &&
                  (fallback.enable != 1 || orvik_fallback_delay_valid(fallback.seconds, fallback.microseconds));
    if (usable) {
        LOG_RECORD(LOG_SLV, LOG_INFO,
                   "Fallback parameters parsed: enable=%d, timeout_sec=%lld, timeout_usec=%lld, conf_index=%d\n",
                   fallback.enable, fallback.seconds, fallback.microseconds, fallback.pattern);
    } else {
        LOG_RECORD(LOG_SLV, LOG_ERROR, "Error parsing fallback parameters from `%s`\n",
                   orvik_escaped<sizeof request.ip>(request.ip).text);
        fallback.enable = 0;
    }
    if (fallback.enable == 1) {
        orvik_timeval delay{fallback.seconds, fallback.microseconds};
        orvik_delayed_set_pattern_setup(request.mac, fallback.pattern, &delay);
    }
}

void start_training(int connection, const orvik_request &request)
{
    const char *name = orvik_command_name(ORVIK_START_TRAINING);
    LOG_RECORD(LOG_SLV, LOG_INFO, "%s: +\n", name);
    if (orvik_traffic_running()) {
        send_terminator(connection, ORVIK_NACK);
        orvik_traffic_stop(name);
        LOG_RECORD(LOG_SLV, LOG_INFO, "%s: break\n", name);
        return;
    }
    if (orvik_traffic_start(request.ip) != 0) {
        // No worker: let the coordinator repeat the command.
        send_terminator(connection, ORVIK_NACK);
        return;
    }
    send_terminator(connection, ORVIK_ACK);
    LOG_RECORD(LOG_SLV, LOG_INFO, "%s: -\n", name);
}

void stop_training(int connection, const orvik_request &request, char *statistics)
{
    const char *name = orvik_command_name(ORVIK_STOP_TRAINING);
    LOG_RECORD(LOG_SLV, LOG_INFO, "%s: +\n", name);
    if (orvik_traffic_running())
        LOG_RECORD(LOG_SLV, LOG_WARNING, "%s: training was ongoing, stopping anyway\n", name);
    if (!orvik_traffic_worker_started()) {
        LOG_RECORD(LOG_SLV, LOG_ERROR, "%s: no training ongoing\n", name);
        send_terminator(connection, ORVIK_ACK);
        return;
    }
    orvik_traffic_stop(name);
    memset(statistics, 0, ORVIK_REPLY_BUFFER_LEN);
    orvik_write_to_module(sas, 2, request.mac);
    orvik_get_dump(statistics);
    send_data_and_ack(connection, statistics);
}

void send_ath_mac(const orvik_request &request)
{
    pthread_mutex_lock(&sas->lock);
    int32_t index = sas->slave_mac_count;
    if (index < ORVIK_SLAVE_MAC_MAX) {
        memcpy(sas->slave_macs[index], request.mac, ORVIK_MAC_LEN);
        sas->slave_mac_count = index + 1;
    }
    pthread_mutex_unlock(&sas->lock);
    if (index < ORVIK_SLAVE_MAC_MAX)
        LOG_RECORD(LOG_SLV, LOG_INFO, "slave mac address%d: %s\n", index,
                   orvik_escaped<ORVIK_MAC_LEN>(request.mac).text);
    else
        LOG_RECORD(LOG_SLV, LOG_INFO, "slave mac table full, %s not stored\n",
                   orvik_escaped<ORVIK_MAC_LEN>(request.mac).text);
}

void start_mesh_optimization()
{
    // Work on copies so no tool runs while the common lock is held.
    char clients[ORVIK_SLAVE_TEXT_LEN];
    char macs[ORVIK_SLAVE_MAC_MAX][ORVIK_MAC_LEN];
    pthread_mutex_lock(&sas->lock);
    memcpy(clients, sas->clients, sizeof clients);
    memcpy(macs, sas->slave_macs, sizeof macs);
    int32_t count = sas->slave_mac_count;
    pthread_mutex_unlock(&sas->lock);
    clients[sizeof clients - 1] = '\0';

    LOG_RECORD(LOG_SLV, LOG_INFO, "List: \n`%s`\n", clients);
    char *cursor = clients;
    for (char *line = orvik_cut_line(&cursor); line != nullptr; line = orvik_cut_line(&cursor)) {
        // "%17[^,]" of the line.
        char mac[ORVIK_MAC_LEN] = {};
        const char *field = line;
        if (!orvik_scan_field(&field, mac, ORVIK_MAC_LEN - 1))
            continue;
        for (int32_t i = 0; i < count; ++i) {
            if (strncmp(mac, macs[i], ORVIK_MAC_LEN) == 0) {
                LOG_RECORD(LOG_SLV, LOG_INFO, "start mesh for client: %s\n", mac);
                orvik_set_mesh(mac, 1);
                break;
            }
        }
    }
}

void get_module_client_list(int connection)
{
    char clients[ORVIK_SLAVE_TEXT_LEN];
    pthread_mutex_lock(&sas->lock);
    memcpy(clients, sas->clients, sizeof clients);
    pthread_mutex_unlock(&sas->lock);
    clients[sizeof clients - 1] = '\0';
    send_text(connection, clients, strlen(clients));
    LOG_RECORD(LOG_SLV, LOG_INFO, "send module client list: `%s`\n", clients);
    orvik_sleep_ms(ORVIK_REPLY_PAUSE_MS);
    send_terminator(connection, ORVIK_ACK);
}

// Codes 2, 10 and 11 carry a pattern, and code 2 may carry a fallback
// pattern: a number that is not a pattern would reach the Wi-Fi tools (and
// the timer). The whole command is refused then.
bool carries_invalid_pattern(const orvik_request &request)
{
    if (request.code != ORVIK_SET_PATTERN && request.code != ORVIK_SET_PATTERN_TX &&
        request.code != ORVIK_SET_PATTERN_RX)
        return false;
    if (!orvik_pattern_valid(request.argument))
        return true;
    orvik_fallback_text fallback{};
    return request.code == ORVIK_SET_PATTERN && orvik_parse_fallback_text(request.ip, &fallback) == 4 &&
           fallback.enable == 1 && !orvik_pattern_valid(fallback.pattern);
}

// Commands that act on the peer MAC of the request.
bool acts_on_mac(int32_t code)
{
    return code == ORVIK_SEND_ATH_MAC || code == ORVIK_SET_PATTERN || code == ORVIK_START_DUMP ||
           code == ORVIK_UNSET_MESH || code == ORVIK_SET_PATTERN_TX;
}

void dispatch(int connection, const orvik_request &request, char *statistics)
{
    // Refused before anything happens, a pending fallback's cancel included.
    if (carries_invalid_pattern(request)) {
        LOG_RECORD(LOG_SLV, LOG_ERROR, "Command %d: refused pattern %d (fallback `%s`), patterns are %d to %d, nothing changed\n",
                   request.code, request.argument, orvik_escaped<sizeof request.ip>(request.ip).text,
                   ORVIK_PATTERN_MIN, ORVIK_PATTERN_MAX);
        send_terminator(connection, ORVIK_NACK);
        return;
    }
    // Every pattern command cancels the pending fallback first, also one that
    // is refused below: the coordinator has moved on from the sweep that armed it.
    if (request.code == ORVIK_SET_PATTERN)
        orvik_delayed_set_pattern_halt();
    // A MAC word longer than 17 characters was cut to 17 by the parser, which
    // can look like a valid MAC of another node: act on none.
    if (request.mac_too_long && acts_on_mac(request.code)) {
        LOG_RECORD(LOG_SLV, LOG_ERROR, "Command %d: refused over-long MAC address, nothing done\n", request.code);
        send_terminator(connection, ORVIK_ACK);
        return;
    }
    switch (request.code) {
    case ORVIK_SEND_ATH_MAC:
        send_ath_mac(request);
        send_terminator(connection, ORVIK_ACK);
        break;
    case ORVIK_GET_MESH_LIST:
        orvik_get_mesh_node(sas->mesh_list);
        send_data_and_ack(connection, sas->mesh_list);
        break;
    case ORVIK_SET_PATTERN:
        set_pattern(request);
        send_terminator(connection, ORVIK_ACK);
        break;
    case ORVIK_START_DUMP:
        orvik_write_to_module(sas, 1, request.mac);
        send_terminator(connection, ORVIK_ACK);
        break;
    case ORVIK_STOP_TRAINING:
        stop_training(connection, request, statistics);
        break;
    case ORVIK_START_MESH_OPTIMIZATION:
        start_mesh_optimization();
        send_terminator(connection, ORVIK_ACK);
        break;
    case ORVIK_UNSET_MESH:
        orvik_set_mesh(request.mac, 0);
        send_terminator(connection, ORVIK_ACK);
        break;
    case ORVIK_START_TRAINING:
        start_training(connection, request);
        break;
    case ORVIK_GET_MODULE_CLIENT_LIST:
        get_module_client_list(connection);
        break;
    case ORVIK_SET_PATTERN_TX:
        orvik_delay_lock();
        sas->pattern.store(request.argument);
        orvik_set_tx_pattern(request.mac, request.argument);
        orvik_delay_unlock();
        send_terminator(connection, ORVIK_ACK);
        break;
    case ORVIK_SET_PATTERN_RX:
        orvik_delay_lock();
        sas->pattern.store(request.argument);
        orvik_set_rx_pattern(request.argument);
        orvik_set_tx_default_pattern(request.argument);
        orvik_delay_unlock();
        send_terminator(connection, ORVIK_ACK);
        break;
    default:
        break; // 3 and unknown codes: no reply
    }
}

// Discards what is left of the request frame (`received` bytes of it were
// read), so the close is an orderly one and the reply is not cut off by a
// reset. No more than the frame: a peer streaming bytes cannot hold the
// server here.
void close_connection(int connection, std::size_t received)
{
    char rest[REQUEST_LEN];
    std::size_t left = received < REQUEST_LEN ? REQUEST_LEN - received : 0;
    while (left > 0) {
        ssize_t n = recv(connection, rest, left, MSG_DONTWAIT);
        if (n <= 0)
            break;
        left -= static_cast<std::size_t>(n);
    }
    close(connection);
}

} // namespace

int orvik_serve_commands_forever()
{
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) {
        LOG_RECORD(LOG_SLV, LOG_ERROR, "Socket creation error\n");
        return -1;
    }
    int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    int tos = 0x20;
    setsockopt(listener, IPPROTO_IP, IP_TOS, &tos, sizeof tos);
    orvik_set_socket_timeout(listener, SO_RCVTIMEO, 1);

    struct sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(ORVIK_COMMAND_PORT);
    int bound = bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address);
    if (bound < 0) {
        LOG_RECORD(LOG_SLV, LOG_ERROR, "Bind error\n");
        close(listener);
        return -1;
    }
    int listening = listen(listener, 3);
    LOG_RECORD(LOG_SLV, LOG_DEBUG, "test %d %d %d \n", listening, bound, ORVIK_COMMAND_PORT);

    char *request_text = static_cast<char *>(calloc(1, REQUEST_LEN));
    char *statistics = static_cast<char *>(calloc(1, ORVIK_REPLY_BUFFER_LEN));
    if (request_text == nullptr || statistics == nullptr) {
        LOG_RECORD(LOG_SLV, LOG_ERROR, "Memory allocation error\n");
        close(listener);
        free(request_text);
        free(statistics);
        return -1;
    }
    orvik_monitor_ip_start();

    int32_t last_channel = -1;
    for (;;) {
        int connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0)
            continue;
        // Also bound the read explicitly: a connection that sends nothing is given up after 1 s.
        orvik_set_socket_timeout(connection, SO_RCVTIMEO, 1);
        LOG_RECORD(LOG_SLV, LOG_DEBUG, "connection accepted %d\n", connection);
        long read_time = static_cast<long>(uptime_ms());
        memset(request_text, 0, REQUEST_LEN);
        ssize_t bytes_read = recv(connection, request_text, REQUEST_LEN - 1, 0);
        LOG_RECORD(LOG_SLV, LOG_DEBUG, "%ld message read returned:%d\n", read_time, static_cast<int>(bytes_read));
        if (bytes_read < 0) {
            int error = errno;
            if (error == EINTR) {
                LOG_RECORD(LOG_SLV, LOG_WARNING, "Read operation interrupted. Retrying...\n");
                close(connection);
                continue;
            }
            if (error == EAGAIN || error == EWOULDBLOCK) {
                LOG_RECORD(LOG_SLV, LOG_WARNING, "No data available to read (non-blocking mode).\n");
                close(connection);
                continue;
            }
            // The error is this connection's (a peer that reset it, say):
            // it is closed alone and the server goes on listening. Closing
            // the listener would refuse every command until it reopened.
            char error_buffer[128];
            const char *error_text = error_text_of(strerror_r(error, error_buffer, sizeof error_buffer), error_buffer);
            LOG_RECORD(LOG_SLV, LOG_ERROR, "Error reading from socket: %s\n", error_text);
            LOG_RECORD(LOG_SLV, LOG_INFO, "EXIT: socket_accept: %d - bytes_read: %zd\n", connection, bytes_read);
            close(connection);
            continue;
        }
        LOG_RECORD(LOG_SLV, LOG_DEBUG, "message scanf payload: `%s`\n",
                   orvik_escaped<REQUEST_LEN>(request_text).text);
        orvik_check_channel(&last_channel);

        orvik_request request;
        int fields = orvik_parse_request(request_text, &request);
        LOG_RECORD(LOG_SLV, LOG_DEBUG, "%d scanf executed: %d, %d, %s, %s\n", fields, request.code,
                   request.argument, orvik_escaped<ORVIK_MAC_LEN>(request.mac).text,
                   orvik_escaped<sizeof request.ip>(request.ip).text);
        // Only a complete request is executed; anything else is closed unanswered.
        if (fields == 4)
            dispatch(connection, request, statistics);
        close_connection(connection, static_cast<std::size_t>(bytes_read));
    }
}
