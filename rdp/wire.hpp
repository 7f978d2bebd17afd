// Reading and writing the fixed-size fields of PDUs. Every read checks that
// the bytes are there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.hpp"

namespace rdp {

using qhr::fail;
using qhr::failf;

class Cursor {
public:
    explicit Cursor(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    std::size_t remaining() const { return bytes_.size() - pos_; }
    std::size_t position() const { return pos_; }
    std::span<const std::uint8_t> rest() const { return bytes_.subspan(pos_); }

    qhr::Result<std::span<const std::uint8_t>> bytes(std::size_t n) {
        if (n > remaining()) {
            return qhr::fail("truncated PDU");
        }
        auto out = bytes_.subspan(pos_, n);
        pos_ += n;
        return out;
    }
    qhr::Result<void> skip(std::size_t n) {
        if (n > remaining()) {
            return qhr::fail("truncated PDU");
        }
        pos_ += n;
        return {};
    }
    qhr::Result<std::uint8_t> u8() {
        if (remaining() < 1) {
            return qhr::fail("truncated PDU");
        }
        return bytes_[pos_++];
    }
    qhr::Result<std::uint16_t> u16le() { return fixed<2, false>(); }
    qhr::Result<std::uint16_t> u16be() { return fixed<2, true>(); }
    qhr::Result<std::uint32_t> u32le() { return fixed<4, false>(); }
    qhr::Result<std::uint32_t> u32be() { return fixed<4, true>(); }

private:
    template <std::size_t N, bool BigEndian> qhr::Result<std::uint32_t> fixed_raw() {
        if (remaining() < N) {
            return qhr::fail("truncated PDU");
        }
        std::uint32_t v = 0;
        for (std::size_t i = 0; i < N; ++i) {
            const std::uint32_t b = bytes_[pos_ + i];
            v |= BigEndian ? b << (8 * (N - 1 - i)) : b << (8 * i);
        }
        pos_ += N;
        return v;
    }
    template <std::size_t N, bool BigEndian>
    qhr::Result<std::conditional_t<N == 2, std::uint16_t, std::uint32_t>> fixed() {
        using T = std::conditional_t<N == 2, std::uint16_t, std::uint32_t>;
        auto v = fixed_raw<N, BigEndian>();
        return v ? qhr::Result<T>(static_cast<T>(*v)) : qhr::Result<T>(std::unexpected(v.error()));
    }

    std::span<const std::uint8_t> bytes_;
    std::size_t pos_ = 0;
};

using Bytes = std::vector<std::uint8_t>;

inline void put_u8(Bytes& out, std::uint8_t v) {
    out.push_back(v);
}
inline void put_u16le(Bytes& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}
inline void put_u16be(Bytes& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}
inline void put_u32le(Bytes& out, std::uint32_t v) {
    put_u16le(out, static_cast<std::uint16_t>(v));
    put_u16le(out, static_cast<std::uint16_t>(v >> 16));
}
inline void put_bytes(Bytes& out, std::span<const std::uint8_t> bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
}
inline void put_zeros(Bytes& out, std::size_t n) {
    out.insert(out.end(), n, 0);
}
inline void set_u16le(Bytes& out, std::size_t at, std::uint16_t v) {
    out[at] = static_cast<std::uint8_t>(v);
    out[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
inline void set_u16be(Bytes& out, std::size_t at, std::uint16_t v) {
    out[at] = static_cast<std::uint8_t>(v >> 8);
    out[at + 1] = static_cast<std::uint8_t>(v);
}

} // namespace rdp
