// The helper's reader of the input pipe, message after message over a stream
// in chunks: every message taken encodes back to exactly the bytes it was
// read from.
#include <algorithm>
#include <cstdint>
#include <span>
#include <variant>

#include "link.hpp"
#include "link_reader.hpp"
#include "support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    std::span<const std::uint8_t> data(bytes, size);
    const std::uint32_t seed = qhr_fuzz::seed_of(data);
    qhr_fuzz::ChunkedReader pipe(data, seed);
    for (;;) {
        const std::size_t before = pipe.taken();
        auto message = qhr::read_input_message(pipe);
        if (!message) {
            // A bad message is seen in its header and body, never past them.
            QHR_FUZZ_CHECK(pipe.taken() - before <= qhr::HEADER_SIZE + 8);
            break;
        }
        if (!*message) {
            QHR_FUZZ_CHECK(pipe.taken() == data.size());
            break;
        }
        const auto encoded = qhr::encode_input_message(**message);
        QHR_FUZZ_CHECK(pipe.taken() - before == encoded.size());
        QHR_FUZZ_CHECK(std::ranges::equal(encoded, data.subspan(before, encoded.size())));
        if (const auto* button = std::get_if<qhr::Button>(&**message)) {
            QHR_FUZZ_CHECK(button->button <= 4);
        }
    }
    return 0;
}
