// RDP 6.0 planar bitmap compression: lossless, the colour planes run-length
// encoded, for 32-bit bitmaps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.hpp"

namespace rdp::codec {

// Appends the planar stream (from its format header on) of a width x height
// bitmap of BGRA pixels, rows top to bottom `stride` bytes apart, to `out`.
// The stream holds the scan lines bottom to top, as bitmap updates do; it
// leaves the alpha plane out when every alpha byte is 0xFF.
void planar_encode(std::span<const std::uint8_t> pixels, std::size_t stride, std::uint16_t width,
                   std::uint16_t height, std::vector<std::uint8_t>& out);

// The most planar_encode appends for a width x height bitmap (the planes
// stored as they are), so that a caller can size bitmaps to a length field.
constexpr std::size_t planar_max_size(std::uint16_t width, std::uint16_t height) {
    return 2 + std::size_t{4} * width * height;
}

// Decodes a planar stream into BGRA pixels, rows top to bottom, width * 4
// bytes each. Every length is checked against the stream.
qhr::Result<std::vector<std::uint8_t>> planar_decode(std::span<const std::uint8_t> stream,
                                                     std::uint16_t width, std::uint16_t height);

} // namespace rdp::codec
