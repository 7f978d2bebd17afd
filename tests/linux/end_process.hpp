// Ending a child process from a test without hanging on it: SIGTERM first,
// then SIGKILL for one that has not gone within the grace time (a viewer can
// stall in its own clean-up).
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

namespace qhr::test {

// Ends `pid` and reaps it; gives its wait status.
inline int end_process(pid_t pid,
                       std::chrono::milliseconds grace = std::chrono::milliseconds(5000)) {
    int status = 0;
    ::kill(pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + grace;
    while (std::chrono::steady_clock::now() < deadline) {
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid || r < 0) {
            return status;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::fprintf(stderr, "process %d did not end on SIGTERM within %lld ms; killing it\n",
                 static_cast<int>(pid), static_cast<long long>(grace.count()));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return status;
}

} // namespace qhr::test
