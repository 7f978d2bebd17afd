// Blocking byte streams: the pipe ends between the service and the helper,
// socket pairs in tests, and in-memory fakes all implement these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/error.hpp"

namespace qhr {

class ByteReader {
public:
    virtual ~ByteReader() = default;
    // Reads at least one byte unless the stream has ended; 0 means the end
    // (a pipe whose writer has gone reads as the end). An interrupted read is
    // retried inside. May give fewer bytes than asked.
    virtual Result<std::size_t> read(std::span<std::uint8_t> buffer) = 0;
};

class ByteWriter {
public:
    virtual ~ByteWriter() = default;
    // Writes some of the bytes and gives how many; errors in the I/O form.
    virtual Result<std::size_t> write(std::span<const std::uint8_t> bytes) = 0;
};

} // namespace qhr

namespace qhr {

// Reads until the buffer is full or the stream ends; gives how many bytes came.
Result<std::size_t> read_exact(ByteReader& reader, std::span<std::uint8_t> buffer);
// Writes every byte; a write that takes none is an error.
Result<void> write_all(ByteWriter& writer, std::span<const std::uint8_t> bytes);

} // namespace qhr
