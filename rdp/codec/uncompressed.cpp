#include "rdp/codec/uncompressed.hpp"

#include <cassert>
#include <cstring>

namespace rdp::codec {

void uncompressed_encode(std::span<const std::uint8_t> pixels, std::size_t stride,
                         std::uint16_t width, std::uint16_t height,
                         std::vector<std::uint8_t>& out) {
    assert(height == 0 ||
           pixels.size() >= (std::size_t{height} - 1) * stride + std::size_t{width} * 4);
    const std::size_t row = std::size_t{width} * 4;
    const std::size_t start = out.size();
    out.resize(start + row * height);
    std::uint8_t* dst = out.data() + start;
    for (std::size_t y = height; y-- > 0;) {
        std::memcpy(dst, pixels.data() + y * stride, row);
        dst += row;
    }
}

} // namespace rdp::codec
