// A scripted stand-in for a node's command server: listens on
// <ip>:12458 (an address of 127.0.0.0/8 in the test's own namespace),
// records every request frame and answers as scripted.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct FakeReply {
    std::string data;       // sent first (may be empty)
    std::string terminator; // "ack", "nack" or "" for none
    std::size_t oversized = 0; // when > 0: send this many 'x' bytes as data instead
    bool close_at_once = false; // close without sending anything
    bool hold = false;          // a hung node: never answer, keep the connection until the peer closes it
    bool trickle = false;       // send one byte ('x') a second, never a terminator, until the peer closes

    static FakeReply ack(std::string data = {}) { return FakeReply{std::move(data), "ack"}; }
    static FakeReply nack() { return FakeReply{{}, "nack"}; }
    static FakeReply silence() { return FakeReply{{}, {}, 0, true}; }
    static FakeReply data_only(std::string data) { return FakeReply{std::move(data), {}}; }
    static FakeReply hung()
    {
        FakeReply reply;
        reply.hold = true;
        return reply;
    }
    static FakeReply trickling()
    {
        FakeReply reply;
        reply.trickle = true;
        return reply;
    }
};

struct FakeRequest {
    std::string text;        // up to the first zero byte
    std::size_t bytes = 0;   // bytes received on the connection
};

class FakeSlave {
  public:
    using Handler = std::function<FakeReply(const std::string &request_text)>;

    explicit FakeSlave(std::string ip);
    ~FakeSlave();
    FakeSlave(const FakeSlave &) = delete;
    FakeSlave &operator=(const FakeSlave &) = delete;

    // True when the listening socket is up.
    bool listening() const { return listen_fd_ >= 0; }
    const std::string &ip() const { return ip_; }

    // Replies are taken from the script in order; when it is used up, from
    // the handler if one is set, else the default reply ("ack").
    void script(std::vector<FakeReply> replies);
    void set_handler(Handler handler);
    void set_default(FakeReply reply);

    std::vector<FakeRequest> requests();
    std::vector<std::string> request_texts();
    void clear_requests();

  private:
    void serve();
    void hang(int connection, bool trickle);
    FakeReply next_reply(const std::string &text);

    std::string ip_;
    int listen_fd_ = -1;
    int stop_pipe_[2] = {-1, -1};
    std::thread thread_;
    std::mutex mutex_;
    std::vector<FakeReply> script_;
    std::size_t script_pos_ = 0;
    Handler handler_;
    FakeReply default_reply_ = FakeReply::ack();
    std::vector<FakeRequest> requests_;
};
