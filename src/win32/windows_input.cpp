// Input injection on Windows: one SendInput call per event.
#include "windows_input.hpp"

#include <windows.h>

#include "windows_input_records.hpp"

namespace qhr {

namespace {

static_assert(sizeof(INPUT) == 40);
static_assert(input::RECORD_MOUSE == INPUT_MOUSE && input::RECORD_KEYBOARD == INPUT_KEYBOARD);
static_assert(input::KEY_EXTENDED == KEYEVENTF_EXTENDEDKEY && input::KEY_UP == KEYEVENTF_KEYUP &&
              input::KEY_UNICODE == KEYEVENTF_UNICODE && input::KEY_SCANCODE == KEYEVENTF_SCANCODE);
static_assert(input::MOUSE_MOVE == MOUSEEVENTF_MOVE &&
              input::MOUSE_ABSOLUTE == MOUSEEVENTF_ABSOLUTE &&
              input::MOUSE_WHEEL == MOUSEEVENTF_WHEEL &&
              input::MOUSE_HWHEEL == MOUSEEVENTF_HWHEEL &&
              input::MOUSE_X_DOWN == MOUSEEVENTF_XDOWN && input::FIRST_X_BUTTON == XBUTTON1 &&
              input::SECOND_X_BUTTON == XBUTTON2);

INPUT to_input(const input::Record& r) {
    INPUT in{};
    if (r.type == input::RECORD_KEYBOARD) {
        in.type = INPUT_KEYBOARD;
        in.ki.wVk = 0;
        in.ki.wScan = r.scan;
        in.ki.dwFlags = r.flags;
        in.ki.time = 0;
        in.ki.dwExtraInfo = 0;
    } else {
        in.type = INPUT_MOUSE;
        in.mi.dx = r.dx;
        in.mi.dy = r.dy;
        in.mi.mouseData = static_cast<DWORD>(r.mouse_data);
        in.mi.dwFlags = r.flags;
        in.mi.time = 0;
        in.mi.dwExtraInfo = 0;
    }
    return in;
}

void inject(const input::Record* records, std::uint32_t count) {
    INPUT inputs[2];
    for (std::uint32_t i = 0; i < count; ++i) {
        inputs[i] = to_input(records[i]);
    }
    UINT taken = SendInput(count, inputs, sizeof(INPUT));
    input::count_injection(count, taken, taken < count ? GetLastError() : 0);
}

void inject(const input::Record& record) {
    inject(&record, 1);
}

} // namespace

void send_scancode(std::uint16_t scan_code, bool extended, bool down) {
    inject(input::scancode_record(scan_code, extended, down));
}

void send_unicode(std::uint16_t unit, bool down) {
    inject(input::unicode_record(unit, down));
}

void send_mouse_move(std::uint16_t width, std::uint16_t height, std::uint16_t x, std::uint16_t y) {
    inject(input::mouse_move_record(width, height, x, y));
}

void send_button(std::uint8_t button, bool down) {
    if (auto record = input::button_record(button, down)) {
        inject(*record);
    }
}

void send_wheel(std::int32_t vertical, std::int32_t horizontal) {
    input::Records records = input::wheel_records(vertical, horizontal);
    if (records.count > 0) {
        inject(records.items.data(), records.count);
    }
}

} // namespace qhr
