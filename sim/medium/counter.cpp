/*
 * Counts UDP datagrams between the nodes of a simulated network and drives the world's periodic
 * tick. Opening binds a socket for each node with an address, entering that node's network
 * namespace when a pattern is given. Starting launches a receiver thread that fills the pending
 * frame counts and a ticker thread that calls sim_tick, both changing the world under its lock.
 * The order is open, start, stop: the receiver copies the socket list once as it begins, and stop
 * joins both threads before closing the sockets.
 */
#include "counter.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "orvik_protocol.h"
#include "world_module.h"

namespace {

// A node without an address is stored as -1, so positions keep matching world.nodes.
std::vector<int> sockets;           // index = node index
std::atomic<bool> running{false};
std::thread receiver;
std::thread ticker;

int bind_counter(const std::string &ip)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    int size = 4 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(ORVIK_TRAFFIC_PORT);
    if (inet_pton(AF_INET, ip.c_str(), &addr.sin_addr) != 1 ||
        bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Compares the sender's address in text form and ignores its port; returns -1 when no node has
// that address.
int sender_index(const sim_world &world, const sockaddr_in &from)
{
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
    for (size_t i = 0; i < world.nodes.size(); ++i)
        if (world.nodes[i].ip == text)
            return static_cast<int>(i);
    return -1;
}

void receive_loop(sim_world *world)
{
    std::vector<pollfd> fds;
    // Entry n belongs to node n. poll ignores negative descriptors, so nodes without an address
    // need no special case.
    for (int fd : sockets)
        fds.push_back({fd, POLLIN, 0});
    constexpr int BATCH = 64;
    std::vector<mmsghdr> msgs(BATCH);
    std::vector<sockaddr_in> from(BATCH);
    std::vector<iovec> iov(BATCH);
    std::vector<char> buf(BATCH * 64);
    while (running) {
        // The 200 ms timeout bounds how long an idle receiver takes to notice that running was
        // cleared.
        if (poll(fds.data(), fds.size(), 200) <= 0)
            continue;
        for (size_t n = 0; n < fds.size(); ++n) {
            if (!(fds[n].revents & POLLIN))
                continue;
            for (;;) {
                // The headers are set up again for each round because recvmmsg overwrites fields
                // such as msg_namelen. A payload above 64 bytes is cut off but still counts as one
                // datagram.
                for (int k = 0; k < BATCH; ++k) {
                    iov[k] = {&buf[k * 64], 64};
                    msgs[k].msg_hdr = {};
                    msgs[k].msg_hdr.msg_name = &from[k];
                    msgs[k].msg_hdr.msg_namelen = sizeof from[k];
                    msgs[k].msg_hdr.msg_iov = &iov[k];
                    msgs[k].msg_hdr.msg_iovlen = 1;
                }
                int got = recvmmsg(fds[n].fd, msgs.data(), BATCH, MSG_DONTWAIT, nullptr);
                if (got <= 0)
                    break;
                // Taken after the receive, so the world is locked for the counting of at most 64
                // datagrams at a time.
                std::lock_guard<std::mutex> guard(world->lock);
                for (int k = 0; k < got; ++k) {
                    int src = sender_index(*world, from[k]);
                    if (src >= 0 && src != static_cast<int>(n))
                        world->pending_frames[src][n]++;
                }
            }
        }
    }
}

void tick_loop(sim_world *world)
{
    auto next = std::chrono::steady_clock::now();
    while (running) {
        // Deadlines advance in fixed steps, so delays do not add up. If the tick due at 100 ms
        // ends at 230 ms, the one due at 200 ms runs at once and the next waits for 300 ms.
        next += std::chrono::milliseconds(100);
        std::this_thread::sleep_until(next);
        std::lock_guard<std::mutex> guard(world->lock);
        sim_tick(*world);
    }
}

} // namespace

int sim_counters_open(sim_world &world, const std::string &netns_pattern, std::string &error)
{
    int home = -1;
    if (!netns_pattern.empty()) {
        home = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        if (home < 0) {
            error = "cannot open own network namespace";
            return -1;
        }
    }
    int result = 0;
    for (const auto &node : world.nodes) {
        int ns = -1;
        if (!netns_pattern.empty()) {
            std::string path = netns_pattern;
            size_t at = path.find("%s");
            if (at != std::string::npos)
                path.replace(at, 2, node.name);
            ns = open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) {
                error = "cannot enter network namespace " + path + ": " + strerror(errno);
                if (ns >= 0)
                    close(ns);
                result = -1;
                break;
            }
        }
        int fd = node.ip.empty() ? -1 : bind_counter(node.ip);
        // setns moves the calling thread, while a socket stays in the namespace it was created in,
        // so fd keeps working after the return home.
        if (ns >= 0) {
            close(ns);
            if (setns(home, CLONE_NEWNET) != 0) {
                error = "cannot return to own network namespace";
                result = -1;
                if (fd >= 0)
                    close(fd);
                break;
            }
        }
        if (fd < 0 && !node.ip.empty()) {
            error = "cannot bind the traffic counter of " + node.name + " at " + node.ip;
            result = -1;
            break;
        }
        sockets.push_back(fd);
    }
    if (home >= 0)
        close(home);
    // Opening is all or nothing: a failure at one node closes the sockets of the nodes before it.
    if (result != 0) {
        for (int fd : sockets)
            close(fd);
        sockets.clear();
    }
    return result;
}

void sim_counters_start(sim_world &world)
{
    running = true;
    receiver = std::thread(receive_loop, &world);
    ticker = std::thread(tick_loop, &world);
}

void sim_counters_stop()
{
    running = false;
    if (receiver.joinable())
        receiver.join();
    if (ticker.joinable())
        ticker.join();
    for (int fd : sockets)
        close(fd);
    sockets.clear();
}
