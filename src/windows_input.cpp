// Injection records and counters, the same on every platform.
#include "windows_input.hpp"

#include <algorithm>
#include <atomic>

#include "windows_input_records.hpp"

namespace qhr {

namespace {

std::atomic<std::uint64_t> events_taken{0};
std::atomic<std::uint64_t> events_refused{0};
std::atomic<std::uint32_t> last_refusal{0};

} // namespace

InputCounters input_counters() {
    return InputCounters{events_taken.load(std::memory_order_relaxed),
                         events_refused.load(std::memory_order_relaxed),
                         last_refusal.load(std::memory_order_relaxed)};
}

namespace input {

void count_injection(std::uint32_t given, std::uint32_t taken, std::uint32_t last_error) {
    events_taken.fetch_add(taken, std::memory_order_relaxed);
    if (taken < given) {
        last_refusal.store(last_error, std::memory_order_relaxed);
        events_refused.fetch_add(given - taken, std::memory_order_relaxed);
    }
}

Record scancode_record(std::uint16_t scan_code, bool extended, bool down) {
    Record r;
    r.type = RECORD_KEYBOARD;
    r.scan = scan_code;
    r.flags = KEY_SCANCODE | (extended ? KEY_EXTENDED : 0) | (down ? 0 : KEY_UP);
    return r;
}

Record unicode_record(std::uint16_t unit, bool down) {
    Record r;
    r.type = RECORD_KEYBOARD;
    r.scan = unit;
    r.flags = KEY_UNICODE | (down ? 0 : KEY_UP);
    return r;
}

namespace {

// 0 for the first pixel of a side, 65535 for its last.
std::int32_t to_absolute(std::uint16_t at, std::uint16_t size) {
    std::uint32_t last = size == 0 ? 0 : size - 1u;
    std::uint32_t c = std::min<std::uint32_t>(at, last);
    return static_cast<std::int32_t>(c * 65535u / (std::max<std::uint32_t>(size, 2) - 1));
}

} // namespace

Record mouse_move_record(std::uint16_t width, std::uint16_t height, std::uint16_t x,
                         std::uint16_t y) {
    Record r;
    r.type = RECORD_MOUSE;
    r.dx = to_absolute(x, width);
    r.dy = to_absolute(y, height);
    r.flags = MOUSE_MOVE | MOUSE_ABSOLUTE;
    return r;
}

std::uint16_t absolute_to_pixel(std::int32_t coordinate, std::uint16_t size) {
    if (size <= 1 || coordinate <= 0) {
        return 0;
    }
    // to_absolute rounds down by less than one pixel's share, so rounding up
    // gives the pixel back.
    std::uint64_t span = size - 1u;
    std::uint64_t c = std::min<std::uint64_t>(static_cast<std::uint64_t>(coordinate), 65535);
    return static_cast<std::uint16_t>(std::min<std::uint64_t>((c * span + 65534) / 65535, span));
}

std::optional<Record> button_record(std::uint8_t button, bool down) {
    struct Flags {
        std::uint32_t down, up;
        std::int32_t data;
    };
    static constexpr Flags table[] = {
        {MOUSE_LEFT_DOWN, MOUSE_LEFT_UP, 0},         {MOUSE_RIGHT_DOWN, MOUSE_RIGHT_UP, 0},
        {MOUSE_MIDDLE_DOWN, MOUSE_MIDDLE_UP, 0},     {MOUSE_X_DOWN, MOUSE_X_UP, FIRST_X_BUTTON},
        {MOUSE_X_DOWN, MOUSE_X_UP, SECOND_X_BUTTON},
    };
    if (button >= std::size(table)) {
        return std::nullopt;
    }
    Record r;
    r.type = RECORD_MOUSE;
    r.flags = down ? table[button].down : table[button].up;
    r.mouse_data = table[button].data;
    return r;
}

Records wheel_records(std::int32_t vertical, std::int32_t horizontal) {
    Records out;
    auto add = [&out](std::uint32_t flags, std::int32_t amount) {
        Record& r = out.items[out.count++];
        r.type = RECORD_MOUSE;
        r.flags = flags;
        r.mouse_data = amount;
    };
    if (vertical != 0) {
        add(MOUSE_WHEEL, vertical);
    }
    if (horizontal != 0) {
        add(MOUSE_HWHEEL, horizontal);
    }
    return out;
}

} // namespace input

} // namespace qhr
