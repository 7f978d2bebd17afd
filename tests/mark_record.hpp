// What a stop mark's log and actions saw, for the tests of the mark on each
// platform: the log is called from the mark's own thread.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qhr::testing {

struct MarkRecord {
    std::mutex lock;
    std::vector<std::string> lines;
    // How often the first and the second action shown ran.
    std::atomic<int> first{0};
    std::atomic<int> second{0};

    std::function<void(std::string_view)> log() {
        return [this](std::string_view line) {
            std::lock_guard guard(lock);
            lines.emplace_back(line);
        };
    }
    std::vector<std::string> taken() {
        std::lock_guard guard(lock);
        return lines;
    }
};

// Waits a while for an action's count to reach the value.
inline bool becomes(const std::atomic<int>& count, int value) {
    for (int i = 0; i < 500 && count != value; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return count == value;
}

} // namespace qhr::testing
