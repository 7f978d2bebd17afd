// Plain threads of the program. One that cannot be started is fatal: the
// process stops at once with a report, since nothing can go on without it.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <system_error>
#include <thread>
#include <type_traits>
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

// Starts a thread that nobody joins, detached before its body can start.
// With mingw-w64's threads, detaching a thread that has already ended races
// with that thread's exit, which can then clear the record of the next thread
// started, so that it never runs its function at all.
template <class F, class... Args> void spawn_detached(F&& f, Args&&... args) {
    std::promise<void> detached;
    std::thread thread = spawn_thread(
        [go = detached.get_future()](std::decay_t<F> body, std::decay_t<Args>... body_args) {
            go.wait();
            std::invoke(std::move(body), std::move(body_args)...);
        },
        std::forward<F>(f), std::forward<Args>(args)...);
    thread.detach();
    detached.set_value();
}

} // namespace qhr
