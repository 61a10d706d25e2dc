// Shared parts of the storm tests: a stop flag for attacker threads, a
// storm length from the environment and random bytes. The figures of a
// process read from /proc are rig::figures_of (process.h).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace storm {

// Seconds each storm lasts: ORVIK_STORM_SECONDS, default 30 (CI).
inline int storm_seconds()
{
    const char *text = getenv("ORVIK_STORM_SECONDS");
    int seconds = text != nullptr ? atoi(text) : 0;
    return seconds > 0 ? seconds : 30;
}

// Attacker threads that run `body` in a loop until stop() or the end.
class Storm {
  public:
    ~Storm() { stop(); }
    void add(int copies, const std::function<void(std::mt19937 &)> &body)
    {
        for (int i = 0; i < copies; ++i) {
            unsigned seed = static_cast<unsigned>(threads_.size() * 7919 + 17);
            threads_.emplace_back([this, body, seed] {
                std::mt19937 random(seed);
                while (!stopping_.load())
                    body(random);
            });
        }
    }
    bool stopping() const { return stopping_.load(); }
    void stop()
    {
        stopping_.store(true);
        for (auto &thread : threads_)
            if (thread.joinable())
                thread.join();
        threads_.clear();
    }

  private:
    std::atomic<bool> stopping_{false};
    std::vector<std::thread> threads_;
};

inline std::string random_bytes(std::mt19937 &random, std::size_t length)
{
    std::string bytes(length, '\0');
    for (char &c : bytes)
        c = static_cast<char>(random() & 0xff);
    return bytes;
}

inline std::size_t pick(std::mt19937 &random, std::size_t low, std::size_t high)
{
    return std::uniform_int_distribution<std::size_t>(low, high)(random);
}

} // namespace storm
