// The coordinator's end of one command exchange: one TCP connection per
// command, a 1024-byte request frame, optional data, then "ack" or "nack".
#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "orvik_command_transport.h"
#include "orvik_node_budget.h"
#include "orvik_observations.h"
#include "orvik_socket.h"
#include "orvik_utils.h"

int orvik_make_command(char *command, int code, int argument, const char *ip, const char *mac)
{
    if (code > ORVIK_COMMAND_CODE_MAX) {
        LOG_RECORD(LOG_CORE, LOG_ERROR, "Invalid command index\n");
        return -1;
    }
    snprintf(command, ORVIK_COMMAND_FRAME_LEN, ORVIK_COMMAND_FORMAT, code, argument, ip, mac);
    LOG_RECORD(LOG_CORE, LOG_DEBUG, "%s\n", command);
    return 0;
}

// Appends `length` bytes of `text` to the zero-terminated reply buffer; what
// does not fit in its 1023 characters is dropped.
static void append_reply(char *reply, const char *text, size_t length)
{
    size_t used = strnlen(reply, ORVIK_REPLY_BUFFER_LEN - 1);
    size_t room = ORVIK_REPLY_BUFFER_LEN - 1 - used;
    size_t take = length < room ? length : room;
    memcpy(reply + used, text, take);
    reply[used + take] = '\0';
}

static bool send_frame(int fd, const char *command)
{
    size_t sent = 0;
    while (sent < ORVIK_COMMAND_FRAME_LEN) {
        // MSG_NOSIGNAL: a slave that closed early must not end the coordinator.
        ssize_t n = send(fd, command + sent, ORVIK_COMMAND_FRAME_LEN - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

// One exchange. *answered: the node sent a terminator ("ack" or "nack").
static int exchange(const char *command, char *reply, const char *destination, bool *answered)
{
    *answered = false;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        LOG_RECORD(LOG_CORE, LOG_ERROR, "Socket creation error \n");
        return ORVIK_EXCHANGE_LOCAL_FAILURE;
    }
    if (!orvik_set_socket_timeout(fd, SO_RCVTIMEO, ORVIK_COMMAND_TIMEOUT_S)) {
        LOG_RECORD(LOG_CORE, LOG_ERROR, "Error socket timeout option: reception\n");
        close(fd);
        return ORVIK_EXCHANGE_LOCAL_FAILURE;
    }
    // The send timeout also bounds the connect.
    if (!orvik_set_socket_timeout(fd, SO_SNDTIMEO, ORVIK_COMMAND_TIMEOUT_S)) {
        LOG_RECORD(LOG_CORE, LOG_ERROR, "Error socket timeout option: transmission\n");
        close(fd);
        return ORVIK_EXCHANGE_LOCAL_FAILURE;
    }
    struct sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(ORVIK_COMMAND_PORT);
    if (destination == nullptr || inet_pton(AF_INET, destination, &address.sin_addr) != 1) {
        LOG_RECORD(LOG_CORE, LOG_ERROR, "Invalid address or address not supported\n");
        close(fd);
        return ORVIK_EXCHANGE_LOCAL_FAILURE;
    }
    if (connect(fd, reinterpret_cast<struct sockaddr *>(&address), sizeof address) != 0) {
        // A refused connect is a node that is there but not listening this
        // moment (its command server reopening, the slave restarting): it
        // is repeated as silence is. Anything else is a node out of reach.
        const bool refused = errno == ECONNREFUSED;
        LOG_RECORD(LOG_CORE, LOG_ERROR, "Connection Failed\n");
        close(fd);
        return refused ? ORVIK_EXCHANGE_NACK : ORVIK_EXCHANGE_LOCAL_FAILURE;
    }
    if (!send_frame(fd, command)) {
        LOG_RECORD(LOG_CORE, LOG_ERROR, "Unable to send message to the server\n");
        close(fd);
        return ORVIK_EXCHANGE_LOCAL_FAILURE;
    }

    bool terminated = false;
    bool refused = false;
    const int64_t read_deadline = orvik_monotonic_ms() + ORVIK_EXCHANGE_READ_LIMIT_S * 1000;
    for (;;) {
        // Each read waits at most the read timeout, and no read starts
        // after the exchange's read limit.
        const int64_t left_ms = read_deadline - orvik_monotonic_ms();
        const int64_t wait_ms = left_ms < ORVIK_COMMAND_TIMEOUT_S * 1000 ? left_ms : ORVIK_COMMAND_TIMEOUT_S * 1000;
        struct pollfd ready {fd, POLLIN, 0};
        int polled = 0;
        if (wait_ms > 0) {
            do {
                polled = poll(&ready, 1, static_cast<int>(wait_ms));
            } while (polled < 0 && errno == EINTR);
        }
        // One byte short of the chunk, so the chunk is always a terminated text.
        char chunk[ORVIK_REPLY_BUFFER_LEN] = {};
        ssize_t n = polled > 0 ? recv(fd, chunk, sizeof chunk - 1, MSG_DONTWAIT) : -1;
        if (n <= 0) {
            LOG_RECORD(LOG_CORE, LOG_ERROR, "zero bytes received\n");
            break;
        }
        const char *nack = strstr(chunk, ORVIK_NACK);
        const char *ack = strstr(chunk, ORVIK_ACK);
        if (ack != nullptr) {
            // "nack" contains "ack": either ends the exchange. Text that came
            // in the same read, before the terminator, is kept as data.
            const char *terminator = nack != nullptr ? nack : ack;
            append_reply(reply, chunk, static_cast<size_t>(terminator - chunk));
            terminated = true;
            refused = nack != nullptr;
            break;
        }
        append_reply(reply, chunk, strnlen(chunk, static_cast<size_t>(n)));
    }
    close(fd);

    if (terminated) {
        *answered = true;
        if (refused) {
            LOG_RECORD(LOG_CORE, LOG_DEBUG, "NACK received\n");
            return ORVIK_EXCHANGE_NACK;
        }
        LOG_RECORD(LOG_CORE, LOG_DEBUG, "ACK received\n");
        return ORVIK_EXCHANGE_ACK;
    }
    if (reply[0] == '\0') {
        LOG_RECORD(LOG_CORE, LOG_DEBUG, "No response from the slave, assuming NACK\n");
        return ORVIK_EXCHANGE_NACK;
    }
    LOG_RECORD(LOG_CORE, LOG_INFO, "No ACK or NACK received: `%s`, returning (2)\n",
               orvik_escaped<ORVIK_REPLY_BUFFER_LEN>(reply, true).text);
    return ORVIK_EXCHANGE_UNTERMINATED;
}

int orvik_send_command(const char *command, char *reply, const char *destination)
{
    bool answered = false;
    return exchange(command, reply, destination, &answered);
}

static void waiting_on_node()
{
    if (orvik_node_wait_hook != nullptr)
        orvik_node_wait_hook();
}

// One exchange of a command, noting in the node's budget whether it answered.
static int try_once(const char *command, char *reply, const char *destination, int *tries)
{
    bool answered = false;
    const int result = exchange(command, reply, destination, &answered);
    ++*tries;
    if (answered)
        orvik_node_answered(destination);
    else
        waiting_on_node();
    return result;
}

// The pause after each repeat.
static void pause_between_tries()
{
    waiting_on_node();
    sleep(1);
}

// A command that ended without "ack": counted against its node for the state
// file, and the node is sent nothing more in this pass.
static int unanswered(int result, int code, const char *destination, int tries)
{
    orvik_node_skip(destination);
    LOG_RECORD(LOG_CORE, LOG_WARNING, "Node %s left command %d unanswered after %d tries, skipped for the rest of this pass\n",
               orvik_escaped<ORVIK_IP_LEN>(destination != nullptr ? destination : "").text, code, tries);
    orvik_observe_command_failure(destination, code, result, tries, true);
    return result;
}

int orvik_make_and_send_command(char *command, int code, int argument, const char *ip, const char *mac,
                                char *reply, const char *destination)
{
    LOG_RECORD(LOG_CORE, LOG_DEBUG, "CMD %d to %s - SET\n", code, destination);
    if (orvik_make_command(command, code, argument, ip, mac) == -1) {
        LOG_RECORD(LOG_CORE, LOG_ERROR, "Error during command generation\n");
        return ORVIK_COMMAND_FAILED;
    }
    if (orvik_node_standing_of(destination) == ORVIK_NODE_SKIPPED) {
        LOG_RECORD(LOG_CORE, LOG_INFO, "Node %s skipped for the rest of this pass, command %d not sent\n",
                   orvik_escaped<ORVIK_IP_LEN>(destination != nullptr ? destination : "").text, code);
        return ORVIK_COMMAND_FAILED;
    }
    int tries = 0;
    const int64_t started = orvik_monotonic_ms();
    int result = try_once(command, reply, destination, &tries);
    if (result == ORVIK_EXCHANGE_LOCAL_FAILURE) {
        LOG_RECORD(LOG_CORE, LOG_ERROR, "Error while sending command\n");
        return unanswered(ORVIK_COMMAND_FAILED, code, destination, tries);
    }
    // A refused, silent or unterminated exchange is repeated at once, then
    // after each repeat the coordinator pauses a second; a node unheard in
    // this pass is repeated for a bounded time only.
    for (int repeat = 0; result != ORVIK_EXCHANGE_ACK && repeat < ORVIK_COMMAND_REPEATS; ++repeat) {
        if (orvik_node_standing_of(destination) == ORVIK_NODE_UNHEARD &&
            orvik_monotonic_ms() - started >= ORVIK_UNHEARD_BUDGET_MS)
            break;
        result = try_once(command, reply, destination, &tries);
        if (result == ORVIK_EXCHANGE_LOCAL_FAILURE)
            LOG_RECORD(LOG_CORE, LOG_ERROR, "Error while sending command (%d)\n", repeat);
        pause_between_tries();
        if (result == ORVIK_EXCHANGE_LOCAL_FAILURE)
            return unanswered(ORVIK_COMMAND_FAILED, code, destination, tries);
    }
    if (result == ORVIK_EXCHANGE_NACK) {
        LOG_RECORD(LOG_CORE, LOG_INFO, "Maximum number of requests is reached\n");
        return unanswered(ORVIK_COMMAND_NOT_ACKED, code, destination, tries);
    }
    if (result == ORVIK_EXCHANGE_UNTERMINATED) {
        // Data that never ended in a terminator: taken after every repeat
        // from a node that answers, as the protocol has it; from a node
        // unheard in this pass, the command ended early and is unanswered.
        if (orvik_node_standing_of(destination) != ORVIK_NODE_ANSWERING)
            return unanswered(ORVIK_COMMAND_NOT_ACKED, code, destination, tries);
        orvik_node_skip(destination);
        LOG_RECORD(LOG_CORE, LOG_WARNING,
                   "Node %s sent no terminator in %d tries of command %d, skipped for the rest of this pass\n",
                   orvik_escaped<ORVIK_IP_LEN>(destination != nullptr ? destination : "").text, tries, code);
    }
    LOG_RECORD(LOG_CORE, LOG_DEBUG, "RESPONSE %d: %s\n", code, orvik_escaped<ORVIK_REPLY_BUFFER_LEN>(reply, true).text);
    return ORVIK_COMMAND_DONE;
}
