// The runtime the serving modes block on: the task's result comes back to the
// waiting thread, and the task's own handlers never overlap, however many
// workers there are.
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

TEST(Runtime, GivesTheTasksResultAndKeepsItsHandlersApart) {
    Runtime runtime;
    ASSERT_TRUE(runtime.start(4));
    std::atomic<bool> busy{false};
    std::atomic<int> overlaps{0};
    std::atomic<int> ran{0};
    std::mutex threads_lock;
    std::set<std::thread::id> threads;
    auto task = [&]() -> asio::awaitable<Error> {
        auto ex = co_await asio::this_coro::executor;
        constexpr int count = 40;
        // Handed in from outside, as a pump thread hands its updates in.
        std::thread poster([&] {
            for (int i = 0; i < count; ++i) {
                asio::post(ex, [&] {
                    if (busy.exchange(true)) {
                        ++overlaps;
                    }
                    {
                        std::lock_guard hold(threads_lock);
                        threads.insert(std::this_thread::get_id());
                    }
                    std::this_thread::sleep_for(2ms);
                    busy = false;
                    ++ran;
                });
            }
        });
        asio::steady_timer done(ex);
        while (ran < count) {
            done.expires_after(1ms);
            co_await done.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        }
        poster.join();
        co_return Error("the task's end");
    };
    Error ended = runtime.block_on(task());
    EXPECT_EQ(ended.message(), "the task's end");
    EXPECT_EQ(overlaps, 0);
    EXPECT_EQ(ran, 40);
    EXPECT_FALSE(threads.contains(std::this_thread::get_id()));
}

} // namespace
} // namespace qhr
