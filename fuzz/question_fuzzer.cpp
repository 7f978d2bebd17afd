// The attended question's readers, chosen by the seed: the service's reader
// of the answer pipe and the helper's reader of the ask pipe, message after
// message over a stream in chunks. Every message taken encodes back to
// exactly the bytes it was read from, and none is read past its fixed size.
#include <algorithm>
#include <cstdint>
#include <span>

#include "link_reader.hpp"
#include "question.hpp"
#include "support.hpp"

namespace {

template <class Read, class Encode>
void read_all(qhr_fuzz::ChunkedReader& pipe, std::size_t size, Read read, Encode encode) {
    for (;;) {
        const std::size_t before = pipe.taken();
        auto message = read(pipe);
        QHR_FUZZ_CHECK(pipe.taken() - before <= size);
        if (!message || !*message) {
            break;
        }
        const auto encoded = encode(**message);
        QHR_FUZZ_CHECK(pipe.taken() - before == size);
        QHR_FUZZ_CHECK(std::ranges::equal(encoded, pipe.data().subspan(before, size)));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    std::span<const std::uint8_t> data(bytes, size);
    const std::uint32_t seed = qhr_fuzz::seed_of(data);
    qhr_fuzz::ChunkedReader pipe(data, seed);
    if (seed & 1) {
        read_all(pipe, qhr::ANSWER_MESSAGE_SIZE, qhr::read_answer, qhr::encode_answer_message);
    } else {
        read_all(pipe, qhr::ASK_MESSAGE_SIZE, qhr::read_ask, qhr::encode_ask_message);
    }
    return 0;
}
