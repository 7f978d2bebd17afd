// Frame parts: cutting a capture's changed rectangles into parts, the kept
// full picture of the screen, and the bitmap updates made from parts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "link.hpp"
#include "rdp/api.hpp"
#include "windows_capture.hpp"

namespace qhr {

// The changed rectangles of the frame, clipped to the frame and to the rows
// its buffer holds, each with its own copy of the pixels, in order.
std::vector<Part> cut_rects(const CapturedFrame& frame);

// As cut_rects, but one whole-screen part in place of more than MAX_PARTS parts
// or of parts that together hold more bytes than the screen.
std::vector<Part> frame_updates(const CapturedFrame& frame, std::uint16_t width,
                                std::uint16_t height);

// The latest full picture of the screen, for a viewer that has just connected.
struct FullFrame {
    // Empty until the first part is pasted, then width * height * 4 bytes.
    std::vector<std::uint8_t> pixels;
    std::size_t width = 0;
    std::size_t height = 0;
};

// Pastes the part; false (and nothing changed) when it does not fit.
bool apply_part(FullFrame& full, const Part& part);

// The whole picture as one part; none while nothing has been pasted.
std::optional<Part> full_frame_update(const FullFrame& full);

// The part's pixels moved into an update; none when the part is not well
// formed.
std::optional<rdp::BitmapUpdate> to_bitmap_update(Part&& part);

} // namespace qhr
