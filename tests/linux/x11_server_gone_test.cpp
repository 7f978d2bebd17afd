// The X server going away under the capture and the injection: each gives
// its error as on a desktop that is gone, and the process goes on.
#include <cerrno>

#include <gtest/gtest.h>

#include "linux/xvfb.hpp"
#include "windows_capture.hpp"
#include "windows_input.hpp"

// Last: Xlib's macros clash with GoogleTest's names.
#include <X11/Xlib.h>

namespace qhr {
namespace {

using namespace std::chrono_literals;

TEST(X11ServerGone, TheCaptureEndsWithItsError) {
    test::Xvfb xvfb("320x200x24");
    ASSERT_TRUE(xvfb.ok());
    auto opened = open_capture();
    ASSERT_TRUE(opened) << opened.error().alternate();
    auto first = capture_step(*opened, 100ms);
    ASSERT_TRUE(first && first->has_value());

    xvfb.end();
    const auto until = std::chrono::steady_clock::now() + 10s;
    Result<std::optional<CapturedFrame>> step;
    do {
        step = capture_step(*opened, 100ms);
    } while (step && std::chrono::steady_clock::now() < until);
    ASSERT_FALSE(step) << "the capture went on without its server";
    EXPECT_EQ(step.error().alternate(),
              fmt::format("AcquireNextFrame: the connection to the X display \"{}\" was lost",
                          xvfb.display()));
}

// The pointer's position on the display named by DISPLAY.
std::optional<std::pair<int, int>> pointer() {
    Display* d = XOpenDisplay(nullptr);
    if (d == nullptr) {
        return std::nullopt;
    }
    Window root, child;
    int x = 0, y = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    XQueryPointer(d, DefaultRootWindow(d), &root, &child, &x, &y, &wx, &wy, &mask);
    XCloseDisplay(d);
    return std::pair{x, y};
}

TEST(X11ServerGone, InjectionCountsRefusalsAndTakesTheNextServer) {
    test::Xvfb next("320x200x24", false);
    ASSERT_TRUE(next.ok());
    {
        test::Xvfb first("320x200x24");
        ASSERT_TRUE(first.ok());
        send_mouse_move(320, 200, 10, 20);
        EXPECT_EQ(input_counters().taken, 1u);
        EXPECT_EQ(pointer(), std::pair(10, 20));
        // No display to open again: the number may go to another server at
        // once (tests run side by side).
        unsetenv("DISPLAY");
        first.end();
        // The first event finds the connection broken, the next no server.
        send_mouse_move(320, 200, 30, 40);
        send_unicode(0x00E9, true);
        send_wheel(120, -120);
        const InputCounters gone = input_counters();
        EXPECT_EQ(gone.taken, 1u);
        EXPECT_EQ(gone.refused, 4u);
        EXPECT_EQ(gone.last_error, static_cast<std::uint32_t>(ENOTCONN));
    }
    setenv("DISPLAY", next.display().c_str(), 1);
    send_mouse_move(320, 200, 50, 60);
    EXPECT_EQ(input_counters().taken, 2u);
    EXPECT_EQ(pointer(), std::pair(50, 60));
}

} // namespace
} // namespace qhr
