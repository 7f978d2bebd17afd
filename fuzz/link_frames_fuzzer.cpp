// The service's reader of the helper's frames pipe, message after message
// over a stream in chunks: every part on the screen with its own pixels, and
// every message taken encoding back to exactly the bytes it was read from.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>

#include "link.hpp"
#include "link_reader.hpp"
#include "support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    std::span<const std::uint8_t> data(bytes, size);
    const std::uint32_t seed = qhr_fuzz::seed_of(data);
    // Before the Hello, or after one of a screen from the seed (small ones
    // more often, so that pictures fit the input).
    std::optional<qhr::LinkScreen> screen;
    if (seed & 1) {
        const auto side = [](std::uint32_t v) {
            return static_cast<std::uint16_t>((v & 0x8000) ? v & 0xFFFF : v % 64);
        };
        screen = qhr::LinkScreen{side(seed >> 1), side(seed >> 16)};
    }
    qhr_fuzz::ChunkedReader pipe(data, seed);
    for (;;) {
        const std::size_t before = pipe.taken();
        auto message = qhr::read_frame_message(pipe, screen);
        if (!message || !*message) {
            break;
        }
        const auto encoded = qhr::encode_frame_message(**message);
        QHR_FUZZ_CHECK(pipe.taken() - before == encoded.size());
        QHR_FUZZ_CHECK(std::ranges::equal(encoded, data.subspan(before, encoded.size())));
        if (const auto* hello = std::get_if<qhr::Hello>(&**message)) {
            QHR_FUZZ_CHECK(!screen);
            screen = qhr::LinkScreen{hello->width, hello->height};
        } else if (const auto* picture = std::get_if<qhr::Picture>(&**message)) {
            QHR_FUZZ_CHECK(screen && !picture->parts.empty() &&
                           picture->parts.size() <= qhr::MAX_PARTS);
            for (const auto& part : picture->parts) {
                QHR_FUZZ_CHECK(part.rect.width > 0 && part.rect.height > 0);
                QHR_FUZZ_CHECK(part.rect.x + part.rect.width <= screen->width);
                QHR_FUZZ_CHECK(part.rect.y + part.rect.height <= screen->height);
                QHR_FUZZ_CHECK(part.pixels.size() ==
                               std::size_t{part.rect.width} * part.rect.height * 4);
            }
        } else {
            QHR_FUZZ_CHECK(screen);
        }
    }
    return 0;
}
