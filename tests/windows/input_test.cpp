// SendInput under Wine on an X screen: every event is taken, and an
// absolute move puts the pointer on the pixel asked for.
#include "windows_input.hpp"

#include <windows.h>

#include <gtest/gtest.h>

namespace qhr {
namespace {

TEST(SendInput, EventsAreTakenAndCounted) {
    auto w = static_cast<std::uint16_t>(GetSystemMetrics(SM_CXSCREEN));
    auto h = static_cast<std::uint16_t>(GetSystemMetrics(SM_CYSCREEN));
    ASSERT_GT(w, 1);
    ASSERT_GT(h, 1);
    InputCounters start = input_counters();

    struct Point {
        std::uint16_t x, y;
        LONG px, py;
    };
    const Point points[] = {
        {0, 0, 0, 0},
        {static_cast<std::uint16_t>(w / 2), static_cast<std::uint16_t>(h / 3), w / 2, h / 3},
        {static_cast<std::uint16_t>(w - 1), static_cast<std::uint16_t>(h - 1), w - 1, h - 1},
    };
    for (const Point& p : points) {
        send_mouse_move(w, h, p.x, p.y);
        // The injected move is handled after SendInput returns (under load
        // the pointer was seen still at the last point): wait for it.
        POINT at{};
        for (int i = 0; i < 200; ++i) {
            ASSERT_TRUE(GetCursorPos(&at));
            if (at.x == p.px && at.y == p.py) {
                break;
            }
            Sleep(10);
        }
        EXPECT_EQ(at.x, p.px) << p.x << "," << p.y;
        EXPECT_EQ(at.y, p.py) << p.x << "," << p.y;
    }
    send_scancode(0x2A, false, true);
    send_scancode(0x2A, false, false);
    send_unicode(0x00E9, true);
    send_unicode(0x00E9, false);
    send_button(2, true);
    send_button(2, false);
    send_wheel(-120, 240); // two records in one call
    send_wheel(0, 0);      // nothing sent

    InputCounters end = input_counters();
    EXPECT_EQ(end.taken - start.taken, 3u + 6u + 2u);
    EXPECT_EQ(end.refused, start.refused);
    EXPECT_EQ(end.last_error, start.last_error);
}

} // namespace
} // namespace qhr
