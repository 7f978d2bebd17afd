// For the tests that drive real viewers and screens: when one test has run
// for longer than QHR_HANG_REPORT_AFTER seconds, print every thread's stack
// and the child processes, once, so that a hang in CI says where it was.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace {

// What the watcher reads; never freed, since the watcher outlives every
// object GoogleTest destroys at exit.
struct Watched {
    std::mutex lock;
    std::string name;
    std::chrono::steady_clock::time_point started;
    bool running = false;
};

void watch(Watched& w) {
    const auto limit = std::chrono::seconds(QHR_HANG_REPORT_AFTER);
    for (;;) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        std::string name;
        {
            std::lock_guard g(w.lock);
            if (!w.running || std::chrono::steady_clock::now() - w.started < limit) {
                continue;
            }
            w.running = false;
            name = w.name;
        }
        std::fprintf(stderr, "\n%s has run for %d s; where it is:\n", name.c_str(),
                     QHR_HANG_REPORT_AFTER);
        std::fflush(stderr);
        const std::string pid = std::to_string(::getpid());
        const std::string cmd = "ps -o pid,stat,etime,args --ppid " + pid + " 1>&2; gdb -p " + pid +
                                " -batch -ex 'thread apply all bt' 1>&2 2>/dev/null";
        [[maybe_unused]] int ignored = std::system(cmd.c_str());
    }
}

Watched* const watched = new Watched;

class HangReport final : public ::testing::EmptyTestEventListener {
public:
    void OnTestStart(const ::testing::TestInfo& info) override {
        std::lock_guard g(watched->lock);
        watched->name = std::string(info.test_suite_name()) + "." + info.name();
        watched->started = std::chrono::steady_clock::now();
        watched->running = true;
    }
    void OnTestEnd(const ::testing::TestInfo&) override {
        std::lock_guard g(watched->lock);
        watched->running = false;
    }
};

const bool installed = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new HangReport);
    std::thread([] { watch(*watched); }).detach();
    return true;
}();

} // namespace
