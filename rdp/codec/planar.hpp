// RDP 6.0 planar bitmap compression: lossless, the colour planes run-length
// encoded, for 32-bit bitmaps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "error.hpp"

namespace rdp::codec {

// Appends the planar stream (from its format header on) of a width x height
// bitmap of BGRA pixels, rows top to bottom `stride` bytes apart, to `out`.
void planar_encode(std::span<const std::uint8_t> pixels, std::size_t stride, std::uint16_t width,
                   std::uint16_t height, std::vector<std::uint8_t>& out);

// Decodes a planar stream into BGRA pixels, rows top to bottom, width * 4
// bytes each. Every length is checked against the stream.
qhr::Result<std::vector<std::uint8_t>> planar_decode(std::span<const std::uint8_t> stream,
                                                     std::uint16_t width, std::uint16_t height);

} // namespace rdp::codec
