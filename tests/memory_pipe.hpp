// A blocking pipe in memory, standing for a socket pair or a named pipe
// between two threads: a read waits for bytes and gives 0 once the write end
// has gone; a write fails once the read end has gone.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "byte_stream.hpp"

namespace qhr::testing {

struct PipeCore {
    std::mutex lock;
    std::condition_variable changed;
    std::deque<std::uint8_t> bytes;
    bool writer_gone = false;
    bool reader_gone = false;
};

class PipeWriteEnd final : public ByteWriter {
public:
    explicit PipeWriteEnd(std::shared_ptr<PipeCore> core) : core_(std::move(core)) {}
    ~PipeWriteEnd() override { close(); }

    Result<std::size_t> write(std::span<const std::uint8_t> bytes) override {
        std::lock_guard guard(core_->lock);
        if (core_->reader_gone) {
            return fail("the pipe is being closed (os error 232)");
        }
        core_->bytes.insert(core_->bytes.end(), bytes.begin(), bytes.end());
        core_->changed.notify_all();
        return bytes.size();
    }
    void close() {
        std::lock_guard guard(core_->lock);
        core_->writer_gone = true;
        core_->changed.notify_all();
    }

private:
    std::shared_ptr<PipeCore> core_;
};

class PipeReadEnd final : public ByteReader {
public:
    explicit PipeReadEnd(std::shared_ptr<PipeCore> core) : core_(std::move(core)) {}
    ~PipeReadEnd() override {
        std::lock_guard guard(core_->lock);
        core_->reader_gone = true;
        core_->changed.notify_all();
    }

    Result<std::size_t> read(std::span<std::uint8_t> buffer) override {
        std::unique_lock guard(core_->lock);
        core_->changed.wait(guard, [&] { return !core_->bytes.empty() || core_->writer_gone; });
        std::size_t n = std::min(buffer.size(), core_->bytes.size());
        std::copy_n(core_->bytes.begin(), n, buffer.begin());
        core_->bytes.erase(core_->bytes.begin(), core_->bytes.begin() + static_cast<long>(n));
        return n;
    }

    // Exactly n bytes, or none when they did not come within the time.
    std::optional<std::vector<std::uint8_t>> take(std::size_t n, std::chrono::milliseconds within) {
        std::unique_lock guard(core_->lock);
        if (!core_->changed.wait_for(guard, within, [&] { return core_->bytes.size() >= n; })) {
            return std::nullopt;
        }
        std::vector<std::uint8_t> out(core_->bytes.begin(),
                                      core_->bytes.begin() + static_cast<long>(n));
        core_->bytes.erase(core_->bytes.begin(), core_->bytes.begin() + static_cast<long>(n));
        return out;
    }

    std::size_t buffered() {
        std::lock_guard guard(core_->lock);
        return core_->bytes.size();
    }

    // Whether the write end has gone and everything written has been read.
    bool ended() {
        std::lock_guard guard(core_->lock);
        return core_->writer_gone && core_->bytes.empty();
    }

private:
    std::shared_ptr<PipeCore> core_;
};

inline std::pair<std::unique_ptr<PipeWriteEnd>, std::unique_ptr<PipeReadEnd>> memory_pipe() {
    auto core = std::make_shared<PipeCore>();
    return {std::make_unique<PipeWriteEnd>(core), std::make_unique<PipeReadEnd>(core)};
}

} // namespace qhr::testing
