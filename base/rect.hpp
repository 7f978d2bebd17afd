// A rectangle of the screen in pixels, as the link and the capture give it.
#pragma once

#include <cstdint>
#include <string>

#include <fmt/format.h>

namespace qhr {

struct Rect {
    std::uint16_t x = 0;
    std::uint16_t y = 0;
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    friend bool operator==(const Rect&, const Rect&) = default;
};

// The debug form: Rect { x: 1, y: 2, width: 3, height: 4 }
inline std::string debug_form(const Rect& r) {
    return fmt::format("Rect {{ x: {}, y: {}, width: {}, height: {} }}", r.x, r.y, r.width, r.height);
}

} // namespace qhr
