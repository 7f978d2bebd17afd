// For the tests that drive real viewers and screens: when one test has run
// for longer than QHR_HANG_REPORT_AFTER seconds, print every thread's stack
// and the child processes, once, so that a hang in CI says where it was.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace {

class HangReport final : public ::testing::EmptyTestEventListener {
public:
    HangReport() {
        std::thread([this] { watch(); }).detach();
    }
    void OnTestStart(const ::testing::TestInfo& info) override {
        std::lock_guard g(lock_);
        name_ = std::string(info.test_suite_name()) + "." + info.name();
        started_ = std::chrono::steady_clock::now();
        running_ = true;
    }
    void OnTestEnd(const ::testing::TestInfo&) override {
        std::lock_guard g(lock_);
        running_ = false;
    }

private:
    void watch() {
        const auto limit = std::chrono::seconds(QHR_HANG_REPORT_AFTER);
        for (;;) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            std::string name;
            {
                std::lock_guard g(lock_);
                if (!running_ || std::chrono::steady_clock::now() - started_ < limit) {
                    continue;
                }
                running_ = false;
                name = name_;
            }
            std::fprintf(stderr, "\n%s has run for %d s; where it is:\n", name.c_str(),
                         QHR_HANG_REPORT_AFTER);
            std::fflush(stderr);
            const std::string pid = std::to_string(::getpid());
            const std::string cmd = "ps -o pid,stat,etime,args --ppid " + pid + " 1>&2; gdb -p " +
                                    pid + " -batch -ex 'thread apply all bt' 1>&2 2>/dev/null";
            [[maybe_unused]] int ignored = std::system(cmd.c_str());
        }
    }

    std::mutex lock_;
    std::string name_;
    std::chrono::steady_clock::time_point started_;
    bool running_ = false;
};

const bool installed = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new HangReport);
    return true;
}();

} // namespace
