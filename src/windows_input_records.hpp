// The records an injection hands to the system, built the same on every
// platform: SendInput takes them as they are, the X11 stand-in reads them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

namespace qhr::input {

// Record kinds and flags, with the values SendInput gives them.
inline constexpr std::uint32_t RECORD_MOUSE = 0;
inline constexpr std::uint32_t RECORD_KEYBOARD = 1;

inline constexpr std::uint32_t KEY_EXTENDED = 0x1;
inline constexpr std::uint32_t KEY_UP = 0x2;
inline constexpr std::uint32_t KEY_UNICODE = 0x4;
inline constexpr std::uint32_t KEY_SCANCODE = 0x8;

inline constexpr std::uint32_t MOUSE_MOVE = 0x1;
inline constexpr std::uint32_t MOUSE_LEFT_DOWN = 0x2;
inline constexpr std::uint32_t MOUSE_LEFT_UP = 0x4;
inline constexpr std::uint32_t MOUSE_RIGHT_DOWN = 0x8;
inline constexpr std::uint32_t MOUSE_RIGHT_UP = 0x10;
inline constexpr std::uint32_t MOUSE_MIDDLE_DOWN = 0x20;
inline constexpr std::uint32_t MOUSE_MIDDLE_UP = 0x40;
inline constexpr std::uint32_t MOUSE_X_DOWN = 0x80;
inline constexpr std::uint32_t MOUSE_X_UP = 0x100;
inline constexpr std::uint32_t MOUSE_WHEEL = 0x800;
inline constexpr std::uint32_t MOUSE_HWHEEL = 0x1000;
inline constexpr std::uint32_t MOUSE_ABSOLUTE = 0x8000;

inline constexpr std::int32_t FIRST_X_BUTTON = 1;
inline constexpr std::int32_t SECOND_X_BUTTON = 2;

// One keyboard or mouse record; the virtual-key code, time stamp and extra
// information are always 0.
struct Record {
    std::uint32_t type = RECORD_MOUSE;
    std::uint16_t scan = 0; // keyboard: the scan code or UTF-16 unit
    std::int32_t dx = 0;    // mouse
    std::int32_t dy = 0;    // mouse
    std::int32_t mouse_data = 0;
    std::uint32_t flags = 0;
    friend bool operator==(const Record&, const Record&) = default;
};

// Up to two records for one call.
struct Records {
    std::array<Record, 2> items{};
    std::uint32_t count = 0;
};

Record scancode_record(std::uint16_t scan_code, bool extended, bool down);
Record unicode_record(std::uint16_t unit, bool down);
// An absolute move on a width x height screen: the first column and row map to
// 0, the last to 65535.
Record mouse_move_record(std::uint16_t width, std::uint16_t height, std::uint16_t x,
                         std::uint16_t y);
// Nothing for a button other than 0 to 4.
std::optional<Record> button_record(std::uint8_t button, bool down);
// A vertical record, then a horizontal one, each only when its amount is not 0.
Records wheel_records(std::int32_t vertical, std::int32_t horizontal);

// The pixel that an absolute coordinate of mouse_move_record stands for, on
// a side of `size` pixels: the exact inverse for every pixel of that side.
std::uint16_t absolute_to_pixel(std::int32_t coordinate, std::uint16_t size);

// Adds one call's outcome to the process-wide counters: `given` records, of
// which `taken` were taken; `last_error` is kept when some were refused.
void count_injection(std::uint32_t given, std::uint32_t taken, std::uint32_t last_error);

} // namespace qhr::input
