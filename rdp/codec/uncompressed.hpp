// Uncompressed 32-bit bitmap data as RDP carries it: rows bottom to top.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace rdp::codec {

// Appends the width x height BGRA pixels, given top to bottom `stride` bytes
// apart, to `out` with the rows bottom to top and width * 4 bytes each.
void uncompressed_encode(std::span<const std::uint8_t> pixels, std::size_t stride,
                         std::uint16_t width, std::uint16_t height, std::vector<std::uint8_t>& out);

} // namespace rdp::codec
