// The helper's loops on the real capture, injection and clock.
#include <thread>

#include "link.hpp"
#include "windows_capture.hpp"
#include "windows_input.hpp"

namespace qhr {

namespace {

class CaptureAdapter final : public CaptureSource {
public:
    explicit CaptureAdapter(Capture& capture) : capture_(capture) {}
    std::uint16_t width() const override { return capture_.width(); }
    std::uint16_t height() const override { return capture_.height(); }
    Result<std::optional<CapturedFrame>> step(std::chrono::nanoseconds wait) override {
        return capture_step(capture_, wait);
    }

private:
    Capture& capture_;
};

class SteadyClock final : public LinkClock {
public:
    time_point now() override { return std::chrono::steady_clock::now(); }
    void sleep_for(std::chrono::nanoseconds duration) override {
        std::this_thread::sleep_for(duration);
    }
};

class DesktopInjector final : public Injector {
public:
    void send_scancode(std::uint16_t scan_code, bool extended, bool down) override {
        qhr::send_scancode(scan_code, extended, down);
    }
    void send_unicode(std::uint16_t unit, bool down) override { qhr::send_unicode(unit, down); }
    void send_mouse_move(std::uint16_t width, std::uint16_t height, std::uint16_t x,
                         std::uint16_t y) override {
        qhr::send_mouse_move(width, height, x, y);
    }
    void send_button(std::uint8_t button, bool down) override { qhr::send_button(button, down); }
    void send_wheel(std::int32_t vertical, std::int32_t horizontal) override {
        qhr::send_wheel(vertical, horizontal);
    }
};

} // namespace

Injector& desktop_injector() {
    static DesktopInjector injector;
    return injector;
}

Error send_frames(Capture& capture, ByteWriter& frames_pipe) {
    CaptureAdapter source(capture);
    SteadyClock clock;
    return send_frames(source, frames_pipe, clock);
}

Result<void> run_input_link(ByteReader& input_pipe, std::uint16_t width, std::uint16_t height) {
    DesktopInjector injector;
    return run_input_link(input_pipe, width, height, injector);
}

} // namespace qhr
