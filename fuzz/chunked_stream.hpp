// A byte stream for the framing layer over the fuzzer's input: each read
// hands over the next chunk, each write is kept for the harness to check.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include <asio/awaitable.hpp>

#include "pdu_framing/framing.hpp"
#include "support.hpp"

namespace qhr_fuzz {

class ChunkedStream {
public:
    ChunkedStream(std::span<const std::uint8_t> data, std::uint32_t seed)
        : rest_(data), chunks_(seed) {}

    asio::awaitable<pdu_framing::IoResult<std::size_t>>
    read_some(std::vector<std::uint8_t>& buffer) {
        const std::size_t n = std::min(chunks_.next(), rest_.size());
        buffer.insert(buffer.end(), rest_.begin(), rest_.begin() + static_cast<std::ptrdiff_t>(n));
        rest_ = rest_.subspan(n);
        co_return n;
    }

    asio::awaitable<pdu_framing::IoResult<void>> write_all(std::span<const std::uint8_t> bytes) {
        writes.emplace_back(bytes.begin(), bytes.end());
        co_return pdu_framing::IoResult<void>{};
    }

    std::size_t unread() const { return rest_.size(); }

    std::vector<std::vector<std::uint8_t>> writes;

private:
    std::span<const std::uint8_t> rest_;
    Chunks chunks_;
};

} // namespace qhr_fuzz
