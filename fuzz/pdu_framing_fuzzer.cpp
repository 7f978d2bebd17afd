// The framing layer: the size finder over every prefix, and the reads over a
// stream that arrives in chunks. What the reads take is the stream's bytes in
// order, cut where the size finder says, and nothing is taken twice.
#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "chunked_stream.hpp"
#include "pdu_framing/framing.hpp"
#include "rdp/acceptor.hpp"
#include "support.hpp"

namespace {

using qhr_fuzz::ChunkedStream;
using Span = std::span<const std::uint8_t>;

// The header's own size: a PDU is never shorter.
std::size_t header_size(Span bytes) {
    if (bytes[0] == 0x03) {
        return 4;
    }
    return (bytes[1] & 0x80) ? 3 : 2;
}

// A size, once told, stays the same as more bytes come; so does an error.
void check_size_finder(Span data) {
    std::optional<rdp::FoundPdu> told;
    bool failed = false;
    for (std::size_t n = 0; n <= std::min<std::size_t>(data.size(), 8); ++n) {
        auto found = rdp::find_pdu_size(data.first(n));
        if (failed) {
            QHR_FUZZ_CHECK(!found);
            continue;
        }
        if (!found) {
            QHR_FUZZ_CHECK(!told);
            failed = true;
            continue;
        }
        if (told) {
            QHR_FUZZ_CHECK(*found && (*found)->kind == told->kind &&
                           (*found)->length == told->length);
        } else if (*found) {
            told = **found;
            QHR_FUZZ_CHECK(told->length >= header_size(data));
            QHR_FUZZ_CHECK((told->kind == rdp::PduKind::slow_path) == (data[0] == 0x03));
        }
    }
}

asio::awaitable<void> read_pdus(Span data, std::uint32_t seed) {
    pdu_framing::Framed<ChunkedStream> framed{ChunkedStream(data, seed)};
    std::size_t taken = 0;
    for (;;) {
        auto pdu = co_await framed.read_pdu();
        if (!pdu) {
            co_return;
        }
        const auto& bytes = pdu->second;
        QHR_FUZZ_CHECK(taken + bytes.size() <= data.size());
        QHR_FUZZ_CHECK(std::ranges::equal(bytes, data.subspan(taken, bytes.size())));
        auto found = rdp::find_pdu_size(bytes);
        QHR_FUZZ_CHECK(found && *found && (*found)->length == bytes.size() &&
                       (*found)->kind == pdu->first);
        taken += bytes.size();
        QHR_FUZZ_CHECK(
            std::ranges::equal(framed.peek(), data.subspan(taken, framed.peek().size())));
    }
}

asio::awaitable<void> read_by_hint(Span data, std::uint32_t seed) {
    pdu_framing::Framed<ChunkedStream> framed{ChunkedStream(data, seed)};
    const rdp::SlowPathHint hint;
    for (;;) {
        auto pdu = co_await framed.read_by_hint(hint);
        if (!pdu) {
            co_return;
        }
        auto found = rdp::find_pdu_size(*pdu);
        QHR_FUZZ_CHECK(found && *found && (*found)->kind == rdp::PduKind::slow_path &&
                       (*found)->length == pdu->size());
    }
}

asio::awaitable<void> read_exact(Span data, std::uint32_t seed) {
    pdu_framing::Framed<ChunkedStream> framed{ChunkedStream(data, seed)};
    qhr_fuzz::Chunks lengths(seed * 2654435761u);
    std::size_t taken = 0;
    for (;;) {
        const std::size_t length = lengths.next() - 1;
        auto bytes = co_await framed.read_exact(length);
        if (!bytes) {
            QHR_FUZZ_CHECK(bytes.error().kind == pdu_framing::IoErrorKind::UnexpectedEof);
            QHR_FUZZ_CHECK(taken + length > data.size());
            co_return;
        }
        QHR_FUZZ_CHECK(bytes->size() == length);
        QHR_FUZZ_CHECK(std::ranges::equal(*bytes, data.subspan(taken, length)));
        taken += length;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    Span data(bytes, size);
    const std::uint32_t seed = qhr_fuzz::seed_of(data);
    if (!data.empty()) {
        check_size_finder(data);
    }
    asio::io_context io;
    int finished = 0;
    const auto done = [&](std::exception_ptr e) {
        QHR_FUZZ_CHECK(!e);
        ++finished;
    };
    switch (seed % 3) {
    case 0:
        asio::co_spawn(io, read_pdus(data, seed), done);
        break;
    case 1:
        asio::co_spawn(io, read_by_hint(data, seed), done);
        break;
    default:
        asio::co_spawn(io, read_exact(data, seed), done);
        break;
    }
    io.run();
    QHR_FUZZ_CHECK(finished == 1);
    return 0;
}
