// Input injection into the console desktop: SendInput on Windows, XTest on Linux.
#pragma once

#include <cstdint>

namespace qhr {

struct InputCounters {
    std::uint64_t taken = 0;
    std::uint64_t refused = 0;
    std::uint32_t last_error = 0;
};

// Each injects one event; none fails, Windows' refusals go to the counters.
void send_scancode(std::uint16_t scan_code, bool extended, bool down);
void send_unicode(std::uint16_t unit, bool down);
void send_mouse_move(std::uint16_t width, std::uint16_t height, std::uint16_t x, std::uint16_t y);
void send_button(std::uint8_t button, bool down);
void send_wheel(std::int32_t vertical, std::int32_t horizontal);
InputCounters input_counters();

} // namespace qhr
