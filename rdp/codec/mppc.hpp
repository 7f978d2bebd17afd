// Bulk compression of PDU contents, the 64 KiB history kind: literals and
// <copy-offset, length-of-match> tuples against a history that both ends keep
// for the whole connection, packet after packet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/error.hpp"

namespace rdp::codec {

// The compression flags byte: the type in the low nibble and three flags.
inline constexpr std::uint8_t PACKET_COMPR_TYPE_8K = 0x0;
inline constexpr std::uint8_t PACKET_COMPR_TYPE_64K = 0x1;
inline constexpr std::uint8_t COMPRESSION_TYPE_MASK = 0x0F;
inline constexpr std::uint8_t PACKET_COMPRESSED = 0x20;
inline constexpr std::uint8_t PACKET_AT_FRONT = 0x40;
inline constexpr std::uint8_t PACKET_FLUSHED = 0x80;

inline constexpr std::size_t MPPC_HISTORY_SIZE = 65536;
// The longest packet either end takes: what is compressed must be smaller
// than the history.
inline constexpr std::size_t MPPC_MAX_PACKET = MPPC_HISTORY_SIZE - 1;

// One connection's sending end. Packets must reach the viewer in the order
// they were compressed.
class MppcCompressor {
public:
    MppcCompressor();
    ~MppcCompressor();
    MppcCompressor(const MppcCompressor&) = delete;
    MppcCompressor& operator=(const MppcCompressor&) = delete;

    // Appends the packet that carries `data` to `out` and returns its
    // compression flags. When compressing would not make it smaller (or it is
    // longer than MPPC_MAX_PACKET) the data goes as it is, flushed: both
    // histories start again from zeros.
    std::uint8_t compress(std::span<const std::uint8_t> data, std::vector<std::uint8_t>& out);

private:
    void reset();
    // The compressed form of history_[from, to) in scratch_; false as soon as
    // it would not be smaller than the data.
    bool encode(std::size_t from, std::size_t to);

    std::unique_ptr<std::uint8_t[]> history_;
    std::unique_ptr<std::uint16_t[]> head_;  // the last position of each hash
    std::unique_ptr<std::uint16_t[]> chain_; // the position before with the same hash
    std::vector<std::uint8_t> scratch_;
    std::size_t offset_ = 0;
    bool restart_ = true; // the next compressed packet starts the history
};

// The receiving end, for tests and for checking what the compressor sends.
class MppcDecompressor {
public:
    MppcDecompressor();
    ~MppcDecompressor();
    MppcDecompressor(const MppcDecompressor&) = delete;
    MppcDecompressor& operator=(const MppcDecompressor&) = delete;

    // Applies one packet with its flags and gives its data: a view into the
    // history (valid until the next call) or into `packet` when it was not
    // compressed. Every offset and length is checked against the history.
    qhr::Result<std::span<const std::uint8_t>> decompress(std::span<const std::uint8_t> packet,
                                                          std::uint8_t flags);

private:
    std::unique_ptr<std::uint8_t[]> history_;
    std::size_t offset_ = 0;
};

} // namespace rdp::codec
