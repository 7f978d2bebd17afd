// The injection records: the absolute-move arithmetic and each record's
// flags, and how a call's outcome is counted.
#include "windows_input.hpp"

#include <vector>

#include <gtest/gtest.h>

#include "windows_input_records.hpp"

namespace qhr::input {
namespace {

// Runs before anything in this program counts an injection.
TEST(InputCounters, CountTakenRefusedAndTheLastError) {
    InputCounters zero = input_counters();
    EXPECT_EQ(zero.taken, 0u);
    EXPECT_EQ(zero.refused, 0u);
    EXPECT_EQ(zero.last_error, 0u);

    count_injection(2, 1, 5); // one of two wheel records taken
    InputCounters c = input_counters();
    EXPECT_EQ(c.taken, 1u);
    EXPECT_EQ(c.refused, 1u);
    EXPECT_EQ(c.last_error, 5u);

    count_injection(1, 1, 0); // all taken: the last error stays
    count_injection(2, 0, 87);
    c = input_counters();
    EXPECT_EQ(c.taken, 2u);
    EXPECT_EQ(c.refused, 3u);
    EXPECT_EQ(c.last_error, 87u);
}

TEST(MouseMove, AbsoluteArithmetic) {
    struct Case {
        std::uint16_t w, h, x, y;
        std::int32_t dx, dy;
    };
    const Case cases[] = {
        {1920, 1080, 0, 0, 0, 0},
        {1920, 1080, 1919, 1079, 65535, 65535},
        {1920, 1080, 960, 540, 32784, 32797},
        {1920, 1080, 5000, 5000, 65535, 65535},
        {0, 0, 0, 0, 0, 0},
        {0, 0, 300, 7, 0, 0},
        {1, 1, 0, 0, 0, 0},
        {1, 1, 65535, 9, 0, 0},
        {2, 2, 0, 0, 0, 0},
        {2, 2, 1, 1, 65535, 65535},
        {2, 2, 40, 65535, 65535, 65535},
        {65535, 65535, 65534, 65535, 65535, 65535},
        {65535, 65535, 1, 65533, 1, 65533},
    };
    for (const Case& c : cases) {
        Record r = mouse_move_record(c.w, c.h, c.x, c.y);
        EXPECT_EQ(r.dx, c.dx) << c.w << "x" << c.h << " at " << c.x << "," << c.y;
        EXPECT_EQ(r.dy, c.dy) << c.w << "x" << c.h << " at " << c.x << "," << c.y;
        EXPECT_EQ(r.type, RECORD_MOUSE);
        EXPECT_EQ(r.flags, 0x8001u);
        EXPECT_EQ(r.mouse_data, 0);
    }
}

TEST(MouseMove, PixelBackFromTheAbsoluteCoordinate) {
    for (std::uint32_t size : {1u, 2u, 3u, 7u, 640u, 1079u, 1920u, 4097u, 65535u}) {
        for (std::uint32_t at = 0; at < size; at += (size > 5000 ? 97 : 1)) {
            auto s = static_cast<std::uint16_t>(size);
            auto a = static_cast<std::uint16_t>(at);
            ASSERT_EQ(absolute_to_pixel(mouse_move_record(s, s, a, a).dx, s), at) << size;
        }
        auto s = static_cast<std::uint16_t>(size);
        EXPECT_EQ(absolute_to_pixel(65535, s), size - 1) << size;
    }
    EXPECT_EQ(absolute_to_pixel(0, 0), 0);
    EXPECT_EQ(absolute_to_pixel(-3, 100), 0);
    EXPECT_EQ(absolute_to_pixel(100000, 100), 99);
}

TEST(KeyRecords, Flags) {
    struct Case {
        Record got;
        std::uint16_t scan;
        std::uint32_t flags;
    };
    const Case cases[] = {
        {scancode_record(0x1E, false, true), 0x1E, 0x8},
        {scancode_record(0x1E, false, false), 0x1E, 0xA},
        {scancode_record(0x1D, true, true), 0x1D, 0x9},
        {scancode_record(0x1D, true, false), 0x1D, 0xB},
        {unicode_record(0x00E9, true), 0x00E9, 0x4},
        {unicode_record(0xD83D, false), 0xD83D, 0x6},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.got.type, RECORD_KEYBOARD);
        EXPECT_EQ(c.got.scan, c.scan);
        EXPECT_EQ(c.got.flags, c.flags) << std::hex << c.scan;
        EXPECT_EQ(c.got.dx, 0);
        EXPECT_EQ(c.got.mouse_data, 0);
    }
}

TEST(ButtonRecords, FlagsAndData) {
    struct Case {
        std::uint8_t button;
        std::uint32_t down, up;
        std::int32_t data;
    };
    const Case cases[] = {
        {0, 0x2, 0x4, 0},    {1, 0x8, 0x10, 0},   {2, 0x20, 0x40, 0},
        {3, 0x80, 0x100, 1}, {4, 0x80, 0x100, 2},
    };
    for (const Case& c : cases) {
        for (bool down : {true, false}) {
            auto r = button_record(c.button, down);
            ASSERT_TRUE(r);
            EXPECT_EQ(r->type, RECORD_MOUSE);
            EXPECT_EQ(r->flags, down ? c.down : c.up) << int(c.button);
            EXPECT_EQ(r->mouse_data, c.data) << int(c.button);
            EXPECT_EQ(r->dx, 0);
            EXPECT_EQ(r->dy, 0);
        }
    }
    EXPECT_FALSE(button_record(5, true));
    EXPECT_FALSE(button_record(255, false));
}

TEST(WheelRecords, VerticalThenHorizontal) {
    EXPECT_EQ(wheel_records(0, 0).count, 0u);

    Records one = wheel_records(120, 0);
    ASSERT_EQ(one.count, 1u);
    EXPECT_EQ(one.items[0], (Record{RECORD_MOUSE, 0, 0, 0, 120, 0x800}));

    Records two = wheel_records(-120, 240);
    ASSERT_EQ(two.count, 2u);
    EXPECT_EQ(two.items[0], (Record{RECORD_MOUSE, 0, 0, 0, -120, 0x800}));
    EXPECT_EQ(two.items[1], (Record{RECORD_MOUSE, 0, 0, 0, 240, 0x1000}));

    Records side = wheel_records(0, -2400);
    ASSERT_EQ(side.count, 1u);
    EXPECT_EQ(side.items[0], (Record{RECORD_MOUSE, 0, 0, 0, -2400, 0x1000}));
}

} // namespace
} // namespace qhr::input
