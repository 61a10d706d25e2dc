// 64-bit directory offsets: without them a 32-bit build's readdir fails on
// large file systems (seen under qemu-arm).
#define _FILE_OFFSET_BITS 64

#include "process.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "files.h"

// Runs programs as child processes by fork and execve, polls for their end or for a condition, and
// samples them through /proc. The pid that launch returns goes to figures_of and cpu_seconds while
// the child lives, and to wait_exit to collect it. Once wait_exit has returned a status the child
// is reaped, so its pid must not be used again.
extern char **environ;

namespace rig {

std::string built_program(const std::string &relative)
{
    char self[4096] = {};
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return {};
    // readlink writes no terminator, so the length comes from n.
    std::string path(self, static_cast<size_t>(n));
    // For /b/tests/t the first cut leaves /b/tests and the second /b, so "slave/x" gives
    // /b/slave/x.
    std::string tests_dir = path.substr(0, path.rfind('/'));
    std::string build_dir = tests_dir.substr(0, tests_dir.rfind('/'));
    return build_dir + "/" + relative;
}

std::vector<std::string> environment_without(const std::vector<std::string> &prefixes)
{
    std::vector<std::string> kept;
    for (char **entry = environ; *entry != nullptr; ++entry) {
        bool dropped = false;
        // Entries are whole NAME=value texts: "PATH=" drops PATH alone, "ORVIK_" a whole family,
        // and an empty prefix would drop everything.
        for (const std::string &prefix : prefixes)
            dropped = dropped || std::strncmp(*entry, prefix.c_str(), prefix.size()) == 0;
        if (!dropped)
            kept.push_back(*entry);
    }
    return kept;
}

// The result points into the strings of `texts`, which must outlive it unchanged; the closing null
// marks the end for execve.
static std::vector<char *> pointers(std::vector<std::string> &texts)
{
    std::vector<char *> result;
    for (std::string &text : texts)
        result.push_back(text.data());
    result.push_back(nullptr);
    return result;
}

pid_t launch(const launch_spec &spec)
{
    // Everything the child needs is made before the fork: after it only
    // async-signal-safe calls.
    std::vector<std::string> arg_text = spec.argv;
    std::vector<std::string> env_text = spec.environment;
    std::vector<std::string> emulated_text = spec.emulator;
    emulated_text.insert(emulated_text.end(), spec.argv.begin(), spec.argv.end());
    std::vector<char *> argv = pointers(arg_text);
    std::vector<char *> envp = pointers(env_text);
    std::vector<char *> emulated = pointers(emulated_text);

    pid_t child = fork();
    if (child != 0) {
        // Parent and child both set the group, so it exists whichever runs first and a caller can
        // signal -pid as soon as launch returns.
        if (child > 0 && spec.own_group)
            setpgid(child, child);
        return child;
    }
    if (spec.own_group)
        setpgid(0, 0);
    // dup2 leaves the copy without close-on-exec, so a descriptor opened with O_CLOEXEC still
    // reaches the program as a standard stream.
    if (spec.stdin_fd >= 0)
        dup2(spec.stdin_fd, STDIN_FILENO);
    if (spec.stdout_fd >= 0)
        dup2(spec.stdout_fd, STDOUT_FILENO);
    if (spec.stderr_fd >= 0)
        dup2(spec.stderr_fd, STDERR_FILENO);
    execve(argv[0], argv.data(), envp.data());
    if (errno == ENOEXEC && !spec.emulator.empty())
        execve(emulated[0], emulated.data(), envp.data());
    // _exit skips the stdio flush, which would write output buffered before the fork a second
    // time.
    _exit(127);
}

bool wait_until(const std::function<bool()> &done, std::chrono::milliseconds limit, std::chrono::milliseconds step)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done())
            return true;
        std::this_thread::sleep_for(step);
    }
    return done();
}

int wait_exit(pid_t pid, std::chrono::milliseconds limit)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        // Polled before the deadline check, so a zero limit still looks once. The status is raw:
        // exit code 3 arrives as 0x300 and needs WEXITSTATUS.
        if (waitpid(pid, &status, WNOHANG) == pid)
            return status;
        if (std::chrono::steady_clock::now() >= deadline)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

process_figures figures_of(pid_t pid)
{
    process_figures figures;
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/fd", static_cast<int>(pid));
    if (DIR *dir = opendir(path)) {
        // Counting starts only once the directory opens, which keeps -1 for unreadable. Sampling
        // the calling process also counts the descriptor opendir holds.
        figures.fds = 0;
        while (dirent *entry = readdir(dir))
            if (entry->d_name[0] != '.')
                ++figures.fds;
        closedir(dir);
    }
    snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
    std::ifstream status(path);
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Threads:", 0) == 0)
            figures.threads = atoi(line.c_str() + 8);
        else if (line.rfind("VmRSS:", 0) == 0)
            figures.rss_kb = atol(line.c_str() + 6);
    }
    return figures;
}

std::string describe(const process_figures &f)
{
    return "fds " + std::to_string(f.fds) + ", threads " + std::to_string(f.threads) + ", rss " +
           std::to_string(f.rss_kb) + " kB";
}

double cpu_seconds(pid_t pid)
{
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    // The command name may itself contain spaces and parentheses, so the last one ends it.
    size_t name_end = stat.rfind(')');
    if (name_end == std::string::npos)
        return 0.0;
    // Fields after the parenthesised command name; utime and stime are the 14th and 15th.
    std::istringstream fields(stat.substr(name_end + 2));
    std::string field;
    unsigned long long ticks = 0;
    // The text starts at field 3, the state. With utime 150 and stime 50 at 100 ticks a second the
    // result is 2.0.
    for (int number = 3; number <= 15 && fields >> field; ++number)
        if (number >= 14)
            ticks += std::stoull(field);
    return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

} // namespace rig
