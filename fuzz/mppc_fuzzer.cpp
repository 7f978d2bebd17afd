// Bulk compression: packets cut from the input compressed one after the
// other and decompressed to the same bytes (empty ones among them, as null
// spans); and the decompressor fed packets of a hostile sender.
#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "rdp/codec/mppc.hpp"
#include "support.hpp"

namespace {

using namespace rdp::codec;
using Span = std::span<const std::uint8_t>;

// A length from the input: mostly short, sometimes up to past the longest
// packet.
std::size_t take_length(Span& data) {
    if (data.size() < 2) {
        return data.size();
    }
    const std::size_t v = data[0] | data[1] << 8;
    data = data.subspan(2);
    return (v & 0x8000) ? (v & 0x7FFF) * 3 : v % 512;
}

void round_trip(Span data) {
    MppcCompressor compressor;
    MppcDecompressor decompressor;
    std::vector<std::uint8_t> out;
    // Long inputs are repeated to fill the history and reach its end.
    const int passes = data.size() > 2048 ? 3 : 1;
    for (int pass = 0; pass < passes; ++pass) {
        Span rest = data;
        while (!rest.empty()) {
            const std::size_t length = std::min(take_length(rest), rest.size());
            const Span packet = length == 0 ? Span{} : rest.first(length);
            rest = rest.subspan(length);
            out.clear();
            const std::uint8_t flags = compressor.compress(packet, out);
            if (flags & PACKET_COMPRESSED) {
                QHR_FUZZ_CHECK(out.size() < packet.size());
            } else {
                QHR_FUZZ_CHECK(std::ranges::equal(out, packet));
            }
            auto back = decompressor.decompress(out, flags);
            QHR_FUZZ_CHECK(back);
            QHR_FUZZ_CHECK(std::ranges::equal(*back, packet));
        }
    }
}

void hostile(Span data) {
    MppcDecompressor decompressor;
    while (!data.empty()) {
        const std::uint8_t flags = data[0];
        data = data.subspan(1);
        const std::size_t length = std::min(take_length(data), data.size());
        const Span packet = data.first(length);
        data = data.subspan(length);
        auto got = decompressor.decompress(packet, flags);
        if (!got) {
            continue;
        }
        QHR_FUZZ_CHECK(got->size() <= MPPC_HISTORY_SIZE);
        if (!(flags & PACKET_COMPRESSED)) {
            QHR_FUZZ_CHECK(got->data() == packet.data() && got->size() == packet.size());
        }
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
