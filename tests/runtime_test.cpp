// The runtime the serving modes block on: the task's result comes back to the
// waiting thread; the task, and what other threads hand to it, run on that
// thread one at a time; the workers take what is handed to them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "runtime.hpp"

namespace qhr {
namespace {

using namespace std::chrono_literals;

TEST(Runtime, RunsTheTaskOnTheCallingThreadAndGivesItsResult) {
    Runtime runtime;
    ASSERT_TRUE(runtime.start(4));
    constexpr int count = 40;
    std::atomic<bool> busy{false};
    std::atomic<int> overlaps{0};
    std::atomic<int> ran{0};
    std::mutex threads_lock;
    std::set<std::thread::id> task_threads;
    std::set<std::thread::id> worker_threads;
    auto note = [&](std::set<std::thread::id>& threads) {
        std::lock_guard hold(threads_lock);
        threads.insert(std::this_thread::get_id());
    };
    auto task = [&]() -> asio::awaitable<Error> {
        auto ex = co_await asio::this_coro::executor;
        // Handed in from outside, as a pump thread hands its updates in.
        std::thread poster([&] {
            for (int i = 0; i < count; ++i) {
                asio::post(ex, [&] {
                    if (busy.exchange(true)) {
                        ++overlaps;
                    }
                    note(task_threads);
                    std::this_thread::sleep_for(1ms);
                    busy = false;
                    ++ran;
                });
            }
        });
        std::atomic<int> worked{0};
        for (int i = 0; i < count; ++i) {
            asio::post(runtime.worker_executor(), [&] {
                note(worker_threads);
                ++worked;
            });
        }
        asio::steady_timer wait(ex);
        while (ran < count || worked < count) {
            wait.expires_after(1ms);
            co_await wait.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
            note(task_threads);
        }
        poster.join();
        co_return Error("the task's end");
    };
    Error ended = runtime.block_on(task());
    EXPECT_EQ(ended.message(), "the task's end");
    EXPECT_EQ(overlaps, 0);
    EXPECT_EQ(ran, count);
    EXPECT_EQ(task_threads, std::set{std::this_thread::get_id()});
    EXPECT_FALSE(worker_threads.empty());
    EXPECT_FALSE(worker_threads.contains(std::this_thread::get_id()));
}

} // namespace
} // namespace qhr
