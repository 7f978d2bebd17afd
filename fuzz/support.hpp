// What the harnesses share: a check that stops the run with its place, the
// test that a view lies inside its input, and a byte stream that hands the
// input over in chunks of the sizes a seed draws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

namespace qhr_fuzz {

// A finding that is not a crash: print where and stop, so that libFuzzer
// keeps the input.
#define QHR_FUZZ_CHECK(condition)                                                                  \
    do {                                                                                           \
        if (!(condition)) {                                                                        \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition);     \
            std::abort();                                                                          \
        }                                                                                          \
    } while (0)

inline bool inside(std::span<const std::uint8_t> view, std::span<const std::uint8_t> whole) {
    if (view.empty()) {
        return true;
    }
    const auto* begin = whole.data();
    const auto* end = whole.data() + whole.size();
    return view.data() >= begin && view.data() + view.size() <= end;
}

// The sizes in which a stream arrives: small ones most of the time (a header
// split between two reads), sometimes a TLS record's worth.
class Chunks {
public:
    explicit Chunks(std::uint32_t seed) : state_(seed | 1) {}
    std::size_t next() {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 17;
        state_ ^= state_ << 5;
        switch (state_ % 4) {
        case 0:
            return 1 + state_ / 4 % 3;
        case 1:
            return 1 + state_ / 4 % 64;
        case 2:
            return 1 + state_ / 4 % 1024;
        default:
            return 16384;
        }
    }

private:
    std::uint32_t state_;
};

inline std::uint32_t seed_of(std::span<const std::uint8_t>& data) {
    std::uint32_t seed = 0;
    for (int i = 0; i < 4 && !data.empty(); ++i) {
        seed = seed << 8 | data[0];
        data = data.subspan(1);
    }
    return seed;
}

} // namespace qhr_fuzz
