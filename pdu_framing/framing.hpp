// The framing layer every RDP connection reads and writes through: a stream
// with a receive buffer, read PDU by PDU.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include "base/error.hpp"
#include "rdp/hint.hpp"
#include "rdp/log.hpp"

namespace pdu_framing {

enum class IoErrorKind { UnexpectedEof, InvalidData, Other };

// An I/O error: its kind and the error value that says what happened.
struct IoError {
    IoErrorKind kind;
    qhr::Error error;

    static IoError unexpected_eof() {
        return {IoErrorKind::UnexpectedEof, qhr::Error("not enough bytes")};
    }
};

template <class T> using IoResult = std::expected<T, IoError>;

inline std::unexpected<IoError> io_fail(IoError error) {
    return std::unexpected<IoError>(std::move(error));
}

// What Framed needs of its stream.
template <class S>
concept ByteStream = requires(S& s, std::vector<std::uint8_t>& buffer,
                              std::span<const std::uint8_t> bytes) {
    { s.read_some(buffer) } -> std::same_as<asio::awaitable<IoResult<std::size_t>>>;
    { s.write_all(bytes) } -> std::same_as<asio::awaitable<IoResult<void>>>;
};

// Any Asio stream (a TCP socket, a TLS stream, or a reference to one) as a
// ByteStream. The end of the stream, a TLS one cut without a close
// notification included, reads as 0 bytes.
template <class AsyncStream> class AsioStream {
public:
    explicit AsioStream(AsyncStream stream) : stream_(std::forward<AsyncStream>(stream)) {}

    asio::awaitable<IoResult<std::size_t>> read_some(std::vector<std::uint8_t>& buffer) {
        const std::size_t old_size = buffer.size();
        std::size_t room = buffer.capacity() - old_size;
        if (room == 0) {
            room = 4096;
        }
        buffer.resize(old_size + room);
        auto [ec, n] =
            co_await stream_.async_read_some(asio::buffer(buffer.data() + old_size, room),
                                             asio::experimental::as_tuple(asio::use_awaitable));
        buffer.resize(old_size + n);
        if (n > 0) {
            co_return n;
        }
        if (!ec || ec == asio::error::eof || is_truncation(ec)) {
            co_return std::size_t{0};
        }
        co_return io_fail({IoErrorKind::Other, qhr::Error::from(ec)});
    }

    asio::awaitable<IoResult<void>> write_all(std::span<const std::uint8_t> bytes) {
        auto [ec, n] =
            co_await asio::async_write(stream_, asio::buffer(bytes.data(), bytes.size()),
                                       asio::experimental::as_tuple(asio::use_awaitable));
        (void)n;
        if (ec) {
            co_return io_fail({IoErrorKind::Other, qhr::Error::from(ec)});
        }
        co_return IoResult<void>{};
    }

    std::remove_reference_t<AsyncStream>& get() { return stream_; }

private:
    static bool is_truncation(const std::error_code& ec) {
        // asio::ssl::error::stream_truncated, named without pulling in the
        // TLS headers for plain streams.
        return ec.category().name() == std::string_view("asio.ssl.stream") && ec.value() == 1;
    }

    AsyncStream stream_;
};

template <ByteStream S> class Framed {
public:
    explicit Framed(S stream) : stream_(std::move(stream)) {}

    // The buffered bytes, not taken.
    std::span<const std::uint8_t> peek() const {
        return std::span<const std::uint8_t>(buffer_).subspan(start_);
    }

    // One read of the stream, appended to the buffer; 0 at the end.
    asio::awaitable<IoResult<std::size_t>> read() {
        make_room(READ_ROOM);
        co_return co_await stream_.read_some(buffer_);
    }

    asio::awaitable<IoResult<std::vector<std::uint8_t>>> read_exact(std::size_t length) {
        for (;;) {
            const std::size_t held = buffer_.size() - start_;
            if (held >= length) {
                co_return take(length);
            }
            const std::size_t missing = length - held;
            make_room(missing);
            buffer_.reserve(buffer_.size() + missing);
            auto n = co_await stream_.read_some(buffer_);
            if (!n) {
                co_return io_fail(std::move(n.error()));
            }
            if (*n == 0) {
                co_return io_fail(IoError::unexpected_eof());
            }
        }
    }

    asio::awaitable<IoResult<std::pair<rdp::PduKind, std::vector<std::uint8_t>>>> read_pdu() {
        for (;;) {
            auto found = rdp::find_pdu_size(peek());
            if (!found) {
                co_return io_fail({IoErrorKind::Other, std::move(found.error())});
            }
            if (*found) {
                const rdp::FoundPdu pdu = **found;
                auto bytes = co_await read_exact(pdu.length);
                if (!bytes) {
                    co_return io_fail(std::move(bytes.error()));
                }
                co_return std::pair{pdu.kind, std::move(*bytes)};
            }
            auto n = co_await read();
            if (!n) {
                co_return io_fail(std::move(n.error()));
            }
            if (*n == 0) {
                co_return io_fail(IoError::unexpected_eof());
            }
        }
    }

    asio::awaitable<IoResult<std::vector<std::uint8_t>>> read_by_hint(const rdp::PduHint& hint) {
        for (;;) {
            auto size = hint.find_size(peek());
            if (!size) {
                co_return io_fail({IoErrorKind::Other, std::move(size.error())});
            }
            if (!*size) {
                auto n = co_await read();
                if (!n) {
                    co_return io_fail(std::move(n.error()));
                }
                if (*n == 0) {
                    co_return io_fail(IoError::unexpected_eof());
                }
                continue;
            }
            const rdp::PduSize found = **size;
            if (!found.matched && found.length == 0) {
                co_return io_fail(
                    {IoErrorKind::InvalidData,
                     qhr::Error(
                         "PduHint reported a zero-length unmatched PDU; cannot make progress")});
            }
            auto bytes = co_await read_exact(found.length);
            if (!bytes) {
                co_return io_fail(std::move(bytes.error()));
            }
            if (found.matched) {
                co_return std::move(*bytes);
            }
            rdp::log::emit("Received and lost an unexpected PDU", "length",
                           std::to_string(found.length));
        }
    }

    asio::awaitable<IoResult<void>> write_all(std::span<const std::uint8_t> bytes) {
        co_return co_await stream_.write_all(bytes);
    }

    S& stream() { return stream_; }

    // The stream and the bytes read from it but not taken.
    std::pair<S, std::vector<std::uint8_t>> into_inner() && {
        std::vector<std::uint8_t> rest(buffer_.begin() + static_cast<std::ptrdiff_t>(start_),
                                       buffer_.end());
        return {std::move(stream_), std::move(rest)};
    }

private:
    std::vector<std::uint8_t> take(std::size_t length) {
        const auto first = buffer_.begin() + static_cast<std::ptrdiff_t>(start_);
        std::vector<std::uint8_t> pdu(first, first + static_cast<std::ptrdiff_t>(length));
        start_ += length;
        if (start_ == buffer_.size()) {
            buffer_.clear();
            start_ = 0;
        }
        return pdu;
    }

    // Moves the untaken bytes to the front, only when the end of the buffer
    // has less room than the read needs: the bytes behind a taken PDU
    // otherwise stay where they are.
    void make_room(std::size_t needed) {
        if (start_ > 0 && buffer_.capacity() - buffer_.size() < needed) {
            buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
            start_ = 0;
        }
    }

    // The room a read of unknown length wants at the end of the buffer.
    static constexpr std::size_t READ_ROOM = 4096;

    S stream_;
    std::vector<std::uint8_t> buffer_;
    std::size_t start_ = 0;
};

// One step of a connection sequence: read the PDU it waits for (if any), step
// the sequence with it, and send the response the step made (if any).
template <ByteStream S>
asio::awaitable<qhr::Result<void>> single_sequence_step(Framed<S>& framed, rdp::Sequence& sequence,
                                                        std::vector<std::uint8_t>& out) {
    out.clear();
    qhr::Result<std::optional<std::size_t>> written;
    if (const rdp::PduHint* hint = sequence.next_pdu_hint()) {
        if (rdp::log::enabled()) {
            const rdp::log::Field fields[] = {{"state", std::string(sequence.state_name())},
                                              {"hint", std::string(hint->name())}};
            rdp::log::emit("Wait for PDU", fields);
        }
        auto pdu = co_await framed.read_by_hint(*hint);
        if (!pdu) {
            co_return qhr::fail(std::move(pdu.error().error).context("read frame by hint"));
        }
        if (rdp::log::enabled()) {
            rdp::log::emit("PDU received", "length", std::to_string(pdu->size()));
        }
        written = sequence.step(*pdu, out);
    } else {
        written = sequence.step_no_input(out);
    }
    if (!written) {
        co_return qhr::fail(std::move(written.error()));
    }
    if (*written) {
        if (rdp::log::enabled()) {
            rdp::log::emit("Send response", "size", std::to_string(**written));
        }
        auto sent = co_await framed.write_all(std::span<const std::uint8_t>(out).first(**written));
        if (!sent) {
            co_return qhr::fail(std::move(sent.error().error).context("write all"));
        }
    }
    co_return qhr::Result<void>{};
}

} // namespace pdu_framing
