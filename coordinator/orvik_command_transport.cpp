// The coordinator's end of one command exchange: one TCP connection per
// command, a 1024-byte request frame, optional data, then "ack" or "nack".
#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "orvik_command_transport.h"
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

int orvik_send_command(const char *command, char *reply, const char *destination)
{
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
    if (inet_pton(AF_INET, destination, &address.sin_addr) != 1) {
        LOG_RECORD(LOG_CORE, LOG_ERROR, "Invalid address or address not supported\n");
        close(fd);
        return ORVIK_EXCHANGE_LOCAL_FAILURE;
    }
    if (connect(fd, reinterpret_cast<struct sockaddr *>(&address), sizeof address) != 0) {
        LOG_RECORD(LOG_CORE, LOG_ERROR, "Connection Failed\n");
        close(fd);
        return ORVIK_EXCHANGE_LOCAL_FAILURE;
    }
    if (!send_frame(fd, command)) {
        LOG_RECORD(LOG_CORE, LOG_ERROR, "Unable to send message to the server\n");
        close(fd);
        return ORVIK_EXCHANGE_LOCAL_FAILURE;
    }

    bool terminated = false;
    bool refused = false;
    for (;;) {
        // One byte short of the chunk, so the chunk is always a terminated text.
        char chunk[ORVIK_REPLY_BUFFER_LEN] = {};
        ssize_t n = recv(fd, chunk, sizeof chunk - 1, 0);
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

// Every failed operation is counted against its node for the state file.
static int failed(int result, int code, const char *destination)
{
    orvik_observe_command_failure(destination, code, result);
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
    int result = orvik_send_command(command, reply, destination);
    if (result == ORVIK_EXCHANGE_LOCAL_FAILURE) {
        LOG_RECORD(LOG_CORE, LOG_ERROR, "Error while sending command\n");
        return failed(ORVIK_COMMAND_FAILED, code, destination);
    }
    // A refused, silent or unterminated exchange is repeated at once, then
    // after each repeat the coordinator pauses a second.
    for (int repeat = 0; result != ORVIK_EXCHANGE_ACK && repeat < ORVIK_COMMAND_REPEATS; ++repeat) {
        result = orvik_send_command(command, reply, destination);
        if (result == ORVIK_EXCHANGE_LOCAL_FAILURE)
            LOG_RECORD(LOG_CORE, LOG_ERROR, "Error while sending command (%d)\n", repeat);
        sleep(1);
        if (result == ORVIK_EXCHANGE_LOCAL_FAILURE)
            return failed(ORVIK_COMMAND_FAILED, code, destination);
    }
    if (result == ORVIK_EXCHANGE_NACK) {
        LOG_RECORD(LOG_CORE, LOG_INFO, "Maximum number of requests is reached\n");
        return failed(ORVIK_COMMAND_NOT_ACKED, code, destination);
    }
    LOG_RECORD(LOG_CORE, LOG_DEBUG, "RESPONSE %d: %s\n", code, orvik_escaped<ORVIK_REPLY_BUFFER_LEN>(reply, true).text);
    return ORVIK_COMMAND_DONE;
}
