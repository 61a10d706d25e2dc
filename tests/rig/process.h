// Starting the real programs as child processes and sampling them: one
// fork/exec launcher for the slave harness, the coordinator process test and
// the storms, and the figures they read from /proc.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace rig {

// A program of this build tree, from the test program's place in it:
// <build>/tests/<test program> -> <build>/<relative>.
std::string built_program(const std::string &relative);

// This process's environment without the variables whose text starts with
// one of `prefixes` (such as "ORVIK_" or "PATH=").
std::vector<std::string> environment_without(const std::vector<std::string> &prefixes);

struct launch_spec {
    std::vector<std::string> argv; // argv[0] is the program
    std::vector<std::string> environment;
    int stdin_fd = -1;  // -1: inherited
    int stdout_fd = -1; // -1: inherited
    int stderr_fd = -1; // -1: inherited
    // Its own process group, so that a stop also reaches the tools it runs.
    bool own_group = false;
    // Tried with the same arguments when the program is not for this machine
    // (execve fails with ENOEXEC): an emulator and its options.
    std::vector<std::string> emulator;
};

// fork + execve; the child's pid, or -1 when fork failed. A child whose
// exec fails ends with status 127.
pid_t launch(const launch_spec &spec);

// Polls `done` every `step` until it holds or `limit` passes; true when it
// held (it is asked once more at the deadline).
bool wait_until(const std::function<bool()> &done, std::chrono::milliseconds limit,
                std::chrono::milliseconds step = std::chrono::milliseconds(20));

// Waits for `pid` to end: its wait status, or -1 when it still runs at the
// deadline.
int wait_exit(pid_t pid, std::chrono::milliseconds limit);

// What a running process holds, read from /proc; -1 where unreadable.
struct process_figures {
    int fds = -1;
    int threads = -1;
    long rss_kb = -1;
};
process_figures figures_of(pid_t pid);
std::string describe(const process_figures &figures);

// Processor time (user + system) the process has used so far, in seconds.
double cpu_seconds(pid_t pid);

} // namespace rig
