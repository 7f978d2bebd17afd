// A pipe end over the fuzzer's input for the link readers: chunks of varying
// sizes, with the count of bytes taken so far.
#pragma once

#include <cstring>
#include <span>

#include "byte_stream.hpp"
#include "support.hpp"

namespace qhr_fuzz {

class ChunkedReader final : public qhr::ByteReader {
public:
    ChunkedReader(std::span<const std::uint8_t> data, std::uint32_t seed)
        : data_(data), chunks_(seed) {}
    qhr::Result<std::size_t> read(std::span<std::uint8_t> buffer) override {
        const std::size_t n = std::min({buffer.size(), chunks_.next(), data_.size() - taken_});
        if (n > 0) {
            std::memcpy(buffer.data(), data_.data() + taken_, n);
        }
        taken_ += n;
        return n;
    }
    std::size_t taken() const { return taken_; }
    std::span<const std::uint8_t> data() const { return data_; }

private:
    std::span<const std::uint8_t> data_;
    Chunks chunks_;
    std::size_t taken_ = 0;
};

} // namespace qhr_fuzz
