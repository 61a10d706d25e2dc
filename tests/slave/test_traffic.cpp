// The traffic generator as the command server drives it: a run to a peer in
// the test's namespace, seen by a receiver on port 12538; stopping it early;
// start while running; the statistics that code 5 returns.
#include <atomic>
#include <mutex>
#include <set>

#include "slave_harness.h"

using namespace slave_test;
using namespace std::chrono_literals;

namespace {

// Counts the measurement datagrams that reach 127.0.0.1:12538, with their
// type-of-service byte and the datagrams the socket had to drop.
class TrafficReceiver {
  public:
    TrafficReceiver()
    {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        int size = 64 * 1024 * 1024;
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
        int on = 1;
        setsockopt(fd_, IPPROTO_IP, IP_RECVTOS, &on, sizeof on);
        setsockopt(fd_, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on);
        struct timeval timeout {0, 100000};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(ORVIK_TRAFFIC_PORT);
        inet_pton(AF_INET, "127.0.0.1", &local.sin_addr);
        bound_ = bind(fd_, reinterpret_cast<sockaddr *>(&local), sizeof local) == 0;
        thread_ = std::thread([this] { run(); });
    }
    ~TrafficReceiver()
    {
        stop_ = true;
        thread_.join();
        close(fd_);
    }

    bool bound() const { return bound_; }
    long count() const { return count_; }
    long dropped() const { return dropped_; }
    bool all_tos_0x20() const { return bad_tos_ == 0; }
    bool all_payloads_right() const { return bad_payload_ == 0; }

    // Waits until datagrams have come and then none for `quiet`.
    bool wait_quiet(std::chrono::milliseconds quiet, std::chrono::milliseconds timeout)
    {
        return wait_until(
            [&] {
                std::lock_guard<std::mutex> hold(mutex_);
                return count_ > 0 && clock_type::now() - last_ > quiet;
            },
            timeout);
    }
    bool wait_flowing(long more_than, std::chrono::milliseconds timeout)
    {
        return wait_until([&] { return count_ > more_than; }, timeout);
    }
    std::chrono::milliseconds span()
    {
        std::lock_guard<std::mutex> hold(mutex_);
        return std::chrono::duration_cast<std::chrono::milliseconds>(last_ - first_);
    }
    void reset()
    {
        std::lock_guard<std::mutex> hold(mutex_);
        count_ = 0;
    }

  private:
    void run()
    {
        while (!stop_) {
            char payload[256];
            char control[256];
            iovec io{payload, sizeof payload};
            msghdr message{};
            message.msg_iov = &io;
            message.msg_iovlen = 1;
            message.msg_control = control;
            message.msg_controllen = sizeof control;
            ssize_t n = recvmsg(fd_, &message, 0);
            if (n < 0)
                continue;
            int tos = -1;
            for (cmsghdr *c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
                if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TOS)
                    tos = *reinterpret_cast<unsigned char *>(CMSG_DATA(c));
                if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL) {
                    uint32_t total = 0;
                    memcpy(&total, CMSG_DATA(c), sizeof total);
                    dropped_ = static_cast<long>(total); // cumulative for the socket
                }
            }
            std::lock_guard<std::mutex> hold(mutex_);
            auto now = clock_type::now();
            if (count_ == 0)
                first_ = now;
            last_ = now;
            ++count_;
            if (tos != 0x20)
                ++bad_tos_;
            if (std::string(payload, static_cast<size_t>(n)) != "Hello from client!")
                ++bad_payload_;
        }
    }

    int fd_ = -1;
    bool bound_ = false;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::atomic<long> count_{0};
    std::atomic<long> dropped_{0};
    long bad_tos_ = 0;
    long bad_payload_ = 0;
    clock_type::time_point first_, last_;
};

const std::string STATS = "a0:b1:c2:d3:e4:f5,2,0x1,52000,900,880,51000\n";

} // namespace

TEST(SlaveTraffic, RunToAPeerLastsFiveSecondsInWholeBurstsThenReportsStatistics)
{
    TrafficReceiver receiver;
    ASSERT_TRUE(receiver.bound());
    SlaveNode node;
    node.set_proc("mesh_stats", STATS);
    node.start_serving();

    EXPECT_EQ(command(ORVIK_START_TRAINING, -1, "127.0.0.1").bytes, "ack");
    // Quiet for 2 s: the slave under an emulator on a busy machine may pause
    // a second between bursts without its run having ended.
    ASSERT_TRUE(receiver.wait_quiet(2s, 30s)) << node.log();
    EXPECT_GE(receiver.span(), 4500ms);
    EXPECT_LE(receiver.span(), 10000ms);
    EXPECT_GT(receiver.count(), 0);
    EXPECT_EQ((receiver.count() + receiver.dropped()) % 100, 0)
        << receiver.count() << " received, " << receiver.dropped() << " dropped";
    EXPECT_TRUE(receiver.all_tos_0x20());
    EXPECT_TRUE(receiver.all_payloads_right());

    // The worker ended by itself and closed its socket; stopping it now joins
    // it and must not close the number again (it may be this connection's).
    Reply reply = command(ORVIK_STOP_TRAINING);
    EXPECT_EQ(reply.bytes, STATS + "ack");
    EXPECT_EQ(node.proc_text("mesh_list"), "2,-1,00:00:00:00:00:00");
    // Only once: a second stop finds no worker.
    EXPECT_EQ(command(ORVIK_STOP_TRAINING).bytes, "ack");
    EXPECT_TRUE(node.alive());
}

TEST(SlaveTraffic, StartWhileRunningStopsTheRunAndAnswersNack)
{
    TrafficReceiver receiver;
    ASSERT_TRUE(receiver.bound());
    SlaveNode node;
    node.start_serving();

    EXPECT_EQ(command(ORVIK_START_TRAINING, -1, "127.0.0.1").bytes, "ack");
    ASSERT_TRUE(receiver.wait_flowing(200, 10s));
    EXPECT_EQ(command(ORVIK_START_TRAINING, -1, "127.0.0.1").bytes, "nack");
    ASSERT_TRUE(receiver.wait_quiet(2s, 15s));
    EXPECT_LT(receiver.span(), 4000ms); // stopped, not run out

    // The repeat starts a fresh run; code 5 stops it early. No statistics
    // file: a bare "ack".
    receiver.reset();
    EXPECT_EQ(command(ORVIK_START_TRAINING, -1, "127.0.0.1").bytes, "ack");
    ASSERT_TRUE(receiver.wait_flowing(200, 10s));
    Reply reply = command(ORVIK_STOP_TRAINING);
    EXPECT_EQ(reply.bytes, "ack");
    ASSERT_TRUE(receiver.wait_quiet(2s, 15s));
    EXPECT_LT(receiver.span(), 4000ms);
    EXPECT_EQ(node.proc_text("mesh_list"), "2,-1,00:00:00:00:00:00");
    EXPECT_NE(node.log().find(": ORVIK_STOP_TRAINING: training was ongoing, stopping anyway\n"), std::string::npos);

    // Code 5 without a worker.
    EXPECT_EQ(command(ORVIK_STOP_TRAINING).bytes, "ack");
    EXPECT_NE(node.log().find(": ORVIK_STOP_TRAINING: no training ongoing\n"), std::string::npos);
}

TEST(SlaveTraffic, QuickRestartsLeaveNoThreadOrSocketBehind)
{
    SlaveNode node;
    node.set_proc("mesh_stats", STATS);
    node.start_serving();
    auto descriptors = [&] {
        long n = 0;
        for ([[maybe_unused]] const auto &entry : fs::directory_iterator("/proc/" + std::to_string(node.pid()) + "/fd"))
            ++n;
        return n;
    };
    long before = descriptors();
    // A peer without a route: every send fails, the runs go on. Starts in
    // quick succession alternate between starting a run and stopping it (or,
    // when a run has not marked itself yet, replacing it).
    std::string last;
    for (int i = 0; i < 5; ++i) {
        last = command(ORVIK_START_TRAINING, -1, "198.18.0.99").bytes;
        EXPECT_TRUE(last == "ack" || last == "nack") << last;
    }
    Reply stop = command(ORVIK_STOP_TRAINING);
    EXPECT_EQ(stop.bytes, last == "ack" ? STATS + "ack" : "ack");
    // Generous: each replaced run closes its socket when its thread next looks
    // at the stop flag, which a sanitized build on a busy machine can delay for
    // seconds; a socket really left behind never comes back.
    EXPECT_TRUE(wait_until([&] { return descriptors() == before; }, 20s)) << descriptors() << " vs " << before;
    EXPECT_TRUE(node.alive());
}
