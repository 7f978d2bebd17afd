// Plain threads of the program. One that cannot be started is fatal: the
// process stops at once with a report, since nothing can go on without it.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

namespace qhr {

[[noreturn]] inline void thread_not_started(const std::system_error& e) {
    std::fputs(fmt::format("failed to spawn thread: {}\n", e.what()).c_str(), stderr);
    std::abort();
}

template <class F, class... Args> std::thread spawn_thread(F&& f, Args&&... args) {
    try {
        return std::thread(std::forward<F>(f), std::forward<Args>(args)...);
    } catch (const std::system_error& e) {
        thread_not_started(e);
    }
}

} // namespace qhr
