// In-memory byte streams for the link's tests.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "byte_stream.hpp"
#include "link.hpp"

namespace qhr::testing {

// Gives its bytes at most `chunk` at a time, then the end (or `final_error`).
class ScriptedReader final : public ByteReader {
public:
    explicit ScriptedReader(std::vector<std::uint8_t> bytes, std::size_t chunk = SIZE_MAX)
        : bytes_(std::move(bytes)), chunk_(chunk) {}
    ~ScriptedReader() override {
        if (closed_) {
            *closed_ = true;
        }
    }

    Result<std::size_t> read(std::span<std::uint8_t> buffer) override {
        std::size_t n = std::min({buffer.size(), bytes_.size() - at_, chunk_});
        if (n == 0 && final_error_) {
            return fail(*final_error_);
        }
        if (n != 0) {
            std::memcpy(buffer.data(), bytes_.data() + at_, n);
        }
        at_ += n;
        return n;
    }

    std::optional<std::string> final_error_;
    std::shared_ptr<bool> closed_;

private:
    std::vector<std::uint8_t> bytes_;
    std::size_t at_ = 0;
    std::size_t chunk_;
};

// Keeps what is written, taking at most `chunk` bytes a write; fails every
// write with `error` once `fail_after` bytes are in, or takes none when
// `take_none` is set.
class RecordingWriter final : public ByteWriter {
public:
    explicit RecordingWriter(std::size_t chunk = SIZE_MAX) : chunk_(chunk) {}

    Result<std::size_t> write(std::span<const std::uint8_t> bytes) override {
        ++writes;
        if (on_write) {
            on_write();
        }
        if (take_none) {
            return 0;
        }
        if (written.size() >= fail_after) {
            return fail(error);
        }
        std::size_t n = std::min({bytes.size(), chunk_, fail_after - written.size()});
        written.insert(written.end(), bytes.begin(), bytes.begin() + n);
        return n;
    }

    std::vector<std::uint8_t> written;
    std::size_t writes = 0;
    std::function<void()> on_write;
    std::size_t fail_after = SIZE_MAX;
    bool take_none = false;
    std::string error = "the pipe has been ended (os error 109)";

private:
    std::size_t chunk_;
};

// Records each injected event as a line of text.
class RecordingInjector final : public Injector {
public:
    void send_scancode(std::uint16_t code, bool extended, bool down) override {
        events.push_back(fmt::format("key {:#x} {} {}", code, extended, down));
    }
    void send_unicode(std::uint16_t unit, bool down) override {
        events.push_back(fmt::format("unicode {:#x} {}", unit, down));
    }
    void send_mouse_move(std::uint16_t w, std::uint16_t h, std::uint16_t x,
                         std::uint16_t y) override {
        events.push_back(fmt::format("move on {}x{} to {},{}", w, h, x, y));
    }
    void send_button(std::uint8_t button, bool down) override {
        events.push_back(fmt::format("button {} {}", button, down));
    }
    void send_wheel(std::int32_t vertical, std::int32_t horizontal) override {
        events.push_back(fmt::format("wheel {} {}", vertical, horizontal));
    }
    std::vector<std::string> events;
};

} // namespace qhr::testing
