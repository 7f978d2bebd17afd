// The planar codec: bitmaps drawn from the input (runs, repeated rows,
// narrow and wide tiles, opaque or not) encoded and decoded to the same
// pixels within the bound the encoder promises; and the decoder fed streams
// of a hostile sender.
#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "rdp/codec/planar.hpp"
#include "support.hpp"

namespace {

using namespace rdp::codec;
using Span = std::span<const std::uint8_t>;

void round_trip(Span data) {
    if (data.size() < 4) {
        return;
    }
    const auto width = static_cast<std::uint16_t>(1 + data[0] % 80);
    const auto height = static_cast<std::uint16_t>(1 + data[1] % 64);
    const std::size_t stride = std::size_t{width} * 4 + 4 * (data[2] % 4);
    const bool opaque = data[3] & 1;
    data = data.subspan(4);

    std::vector<std::uint8_t> pixels(stride * height, 0xEE);
    std::size_t at = 0;
    const auto next = [&] {
        if (data.empty()) {
            return std::uint8_t{0};
        }
        const std::uint8_t b = data[at % data.size()];
        ++at;
        return b;
    };
    for (std::size_t y = 0; y < height; ++y) {
        for (std::size_t x = 0; x < width; ++x) {
            std::uint8_t* p = &pixels[y * stride + x * 4];
            const std::uint8_t control = next();
            if ((control & 3) == 0 && x > 0) {
                std::copy_n(p - 4, 4, p);
            } else if ((control & 3) == 1 && y > 0) {
                std::copy_n(p - stride, 4, p);
            } else {
                for (int c = 0; c < 4; ++c) {
                    p[c] = next();
                }
            }
            if (opaque) {
                p[3] = 0xFF;
            }
        }
    }

    std::vector<std::uint8_t> stream{0xAB};
    planar_encode(pixels, stride, width, height, stream);
    QHR_FUZZ_CHECK(stream[0] == 0xAB);
    QHR_FUZZ_CHECK(stream.size() - 1 <= planar_max_size(width, height));
    auto decoded = planar_decode(Span(stream).subspan(1), width, height);
    QHR_FUZZ_CHECK(decoded);
    QHR_FUZZ_CHECK(decoded->size() == std::size_t{width} * height * 4);
    for (std::size_t y = 0; y < height; ++y) {
        QHR_FUZZ_CHECK(
            std::equal(decoded->begin() + static_cast<std::ptrdiff_t>(y * width * 4),
                       decoded->begin() + static_cast<std::ptrdiff_t>((y + 1) * width * 4),
                       pixels.begin() + static_cast<std::ptrdiff_t>(y * stride)));
    }
}

void hostile(Span data) {
    if (data.size() < 4) {
        return;
    }
    const auto width = static_cast<std::uint16_t>(data[0] | data[1] << 8);
    const auto height = static_cast<std::uint16_t>(data[2] | data[3] << 8);
    if (auto pixels = planar_decode(data.subspan(4), width, height)) {
        QHR_FUZZ_CHECK(pixels->size() == std::size_t{width} * height * 4);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const Span data(bytes + 1, size - 1);
    if (bytes[0] & 1) {
        hostile(data);
    } else {
        round_trip(data);
    }
    return 0;
}
