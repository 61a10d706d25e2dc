/*
 * Runs a small TCP server on its own thread that plays a node in tests. For each connection it
 * reads one request frame, records it, picks a reply and sends it, stalls or just closes.
 * Connections are served one at a time, so a held one delays those behind it. The test thread and
 * the server share the script, handler, default reply and request log under one mutex, while a
 * pipe tells the server to stop.
 */
#include "fake_slave.h"

#include <arpa/inet.h>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "orvik_protocol.h"

FakeSlave::FakeSlave(std::string ip) : ip_(std::move(ip))
{
    if (pipe2(stop_pipe_, O_CLOEXEC) != 0)
        return;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(ORVIK_COMMAND_PORT);
    if (inet_pton(AF_INET, ip_.c_str(), &address.sin_addr) != 1 ||
        bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || listen(fd, 8) != 0) {
        close(fd);
        return;
    }
    // Set only once the socket listens, and before the thread that polls it starts; after an
    // earlier failure it stays -1 and listening() is false.
    listen_fd_ = fd;
    thread_ = std::thread([this] { serve(); });
}

FakeSlave::~FakeSlave()
{
    // The byte is never read, so the pipe stays readable: it first ends a hang() in progress and
    // then the poll in serve().
    if (stop_pipe_[1] >= 0) {
        char byte = 1;
        (void)!write(stop_pipe_[1], &byte, 1);
    }
    if (thread_.joinable())
        thread_.join();
    // The descriptors are closed only after the join, because the thread still polls them until
    // then.
    if (listen_fd_ >= 0)
        close(listen_fd_);
    for (int fd : stop_pipe_)
        if (fd >= 0)
            close(fd);
}

void FakeSlave::script(std::vector<FakeReply> replies)
{
    std::lock_guard<std::mutex> lock(mutex_);
    script_ = std::move(replies);
    // A new script starts from its first reply and discards what was left of the old one.
    script_pos_ = 0;
}

void FakeSlave::set_handler(Handler handler)
{
    std::lock_guard<std::mutex> lock(mutex_);
    handler_ = std::move(handler);
}

void FakeSlave::set_default(FakeReply reply)
{
    std::lock_guard<std::mutex> lock(mutex_);
    default_reply_ = std::move(reply);
}

std::vector<FakeRequest> FakeSlave::requests()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

std::vector<std::string> FakeSlave::request_texts()
{
    std::vector<std::string> texts;
    for (const FakeRequest &request : requests())
        texts.push_back(request.text);
    return texts;
}

void FakeSlave::clear_requests()
{
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.clear();
}

FakeReply FakeSlave::next_reply(const std::string &text)
{
    Handler handler;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (script_pos_ < script_.size())
            return script_[script_pos_++];
        if (!handler_)
            return default_reply_;
        // The handler is copied and called without the lock, so it may itself call requests() or
        // script(), which take the same mutex.
        handler = handler_;
    }
    return handler(text);
}

static void send_all(int fd, const char *data, std::size_t length)
{
    while (length > 0) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE
        // that would end the test program.
        ssize_t sent = send(fd, data, length, MSG_NOSIGNAL);
        if (sent <= 0)
            return;
        data += sent;
        length -= static_cast<std::size_t>(sent);
    }
}

// Holds `connection` (at most 30 s, or until the slave is stopped) until
// the peer closes it, sending one byte a second when `trickle`.
void FakeSlave::hang(int connection, bool trickle)
{
    // A pass lasts at most a second. Incoming data ends it sooner, so 30 passes are an upper bound
    // on the time, not an exact one.
    for (int second = 0; second < 30; ++second) {
        if (trickle && send(connection, "x", 1, MSG_NOSIGNAL) != 1)
            return;
        pollfd fds[2] = {{connection, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
        if (poll(fds, 2, 1000) > 0) {
            char byte;
            // A result of 0 means the peer closed the connection; the byte itself is thrown away.
            if (fds[1].revents != 0 || recv(connection, &byte, 1, MSG_DONTWAIT) <= 0)
                return;
        }
    }
}

void FakeSlave::serve()
{
    for (;;) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0)
            continue;
        // Stop is checked before accepting, so waiting connections do not delay the shutdown.
        if (fds[1].revents != 0)
            return;
        int connection = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0)
            continue;
        // The coordinator sends one full frame; read until we have it or the
        // peer stops sending.
        timeval timeout {2, 0};
        // Each recv waits at most 2 seconds, so a peer that sends a short frame and then waits
        // still gets its reply.
        setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        std::string frame;
        char chunk[ORVIK_COMMAND_FRAME_LEN];
        while (frame.size() < ORVIK_COMMAND_FRAME_LEN) {
            ssize_t n = recv(connection, chunk, sizeof chunk - 0, 0);
            if (n <= 0)
                break;
            frame.append(chunk, static_cast<std::size_t>(n));
        }
        FakeRequest request;
        request.bytes = frame.size();
        // The text ends at the first zero byte while bytes counts everything received, so tests
        // can check the padded frame length separately.
        request.text = std::string(frame.c_str());
        {
            // Recorded before the reply is chosen, so a client that has its answer finds the
            // request already listed.
            std::lock_guard<std::mutex> lock(mutex_);
            requests_.push_back(request);
        }
        FakeReply reply = next_reply(request.text);
        if (reply.hold || reply.trickle) {
            hang(connection, reply.trickle);
        } else if (!reply.close_at_once) {
            std::string data = reply.oversized > 0 ? std::string(reply.oversized, 'x') : reply.data;
            if (!data.empty())
                send_all(connection, data.data(), data.size());
            if (!reply.terminator.empty()) {
                // The pause lets the peer receive the data apart from the terminator; with no data
                // there is nothing to separate.
                if (!data.empty())
                    usleep(ORVIK_REPLY_PAUSE_MS * 1000);
                send_all(connection, reply.terminator.data(), reply.terminator.size());
            }
        }
        close(connection);
    }
}
