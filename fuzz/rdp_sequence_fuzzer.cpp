// The server's connection sequence fed a whole byte stream in chunks of
// varying sizes, as a viewer's TLS records arrive, then the session's PDUs.
// Each answer is whole PDUs, the sequence only moves forward, and the
// sign-in's credentials are there when it stops for them.
#include <cstdint>
#include <span>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "chunked_stream.hpp"
#include "pdu_framing/framing.hpp"
#include "rdp/acceptor.hpp"
#include "support.hpp"

namespace {

using qhr_fuzz::ChunkedStream;
using Span = std::span<const std::uint8_t>;

// What one step sent: PDUs one after the other, each as long as its header
// says, data TPDUs once the negotiation is over.
void check_whole_pdus(Span sent, bool negotiated) {
    while (!sent.empty()) {
        auto found = rdp::find_pdu_size(sent);
        QHR_FUZZ_CHECK(found && *found);
        QHR_FUZZ_CHECK((*found)->kind == rdp::PduKind::slow_path);
        QHR_FUZZ_CHECK((*found)->length <= sent.size());
        const Span pdu = sent.first((*found)->length);
        if (negotiated) {
            QHR_FUZZ_CHECK(rdp::decode_x224_data(pdu));
        }
        sent = sent.subspan(pdu.size());
    }
}

using Framed = pdu_framing::Framed<ChunkedStream>;

// Steps the sequence with the PDUs of `framed` until it waits for the runner
// (TLS, the sign-in) or becomes active; false once it has failed.
asio::awaitable<bool> steps(Framed& framed, rdp::Acceptor& acceptor) {
    rdp::Bytes out;
    for (;;) {
        const auto state = acceptor.state();
        if (state == rdp::AcceptorState::credential_check) {
            auto credentials = acceptor.take_credentials();
            QHR_FUZZ_CHECK(credentials);
            QHR_FUZZ_CHECK(!acceptor.take_credentials());
            acceptor.credentials_accepted({1024, 768});
            continue;
        }
        if (state == rdp::AcceptorState::tls_upgrade || acceptor.is_active()) {
            co_return true;
        }
        const std::size_t writes = framed.stream().writes.size();
        auto step = co_await pdu_framing::single_sequence_step(framed, acceptor, out);
        QHR_FUZZ_CHECK(framed.stream().writes.size() <= writes + 1);
        if (framed.stream().writes.size() > writes) {
            QHR_FUZZ_CHECK(step);
            check_whole_pdus(framed.stream().writes.back(),
                             state != rdp::AcceptorState::connection_request);
        }
        if (!step) {
            co_return false;
        }
        QHR_FUZZ_CHECK(acceptor.state() >= state);
    }
}

asio::awaitable<void> run(Span data, std::uint32_t seed) {
    // A viewer waits for the connection confirm before its TLS handshake: the
    // first PDU comes on the plain stream, the rest as the TLS stream's bytes.
    Span plain = data, secured;
    if (auto first = rdp::find_pdu_size(data); first && *first && (*first)->length <= data.size()) {
        plain = data.first((*first)->length);
        secured = data.subspan((*first)->length);
    }
    rdp::Acceptor acceptor(8388608);
    {
        Framed framed{ChunkedStream(plain, seed)};
        if (!co_await steps(framed, acceptor) || !framed.peek().empty()) {
            co_return;
        }
    }
    if (acceptor.state() != rdp::AcceptorState::tls_upgrade) {
        co_return;
    }
    acceptor.tls_established();
    Framed framed{ChunkedStream(secured, seed)};
    if (!co_await steps(framed, acceptor) || !acceptor.is_active()) {
        co_return;
    }
    // The session: PDU after PDU until the stream ends or one is refused.
    for (;;) {
        auto pdu = co_await framed.read_pdu();
        if (!pdu) {
            co_return;
        }
        auto found = rdp::find_pdu_size(pdu->second);
        QHR_FUZZ_CHECK(found && *found && (*found)->length == pdu->second.size() &&
                       (*found)->kind == pdu->first);
        if (!rdp::decode_session_pdu(pdu->first, pdu->second)) {
            co_return;
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    Span data(bytes, size);
    const std::uint32_t seed = qhr_fuzz::seed_of(data);
    asio::io_context io;
    bool finished = false;
    asio::co_spawn(io, run(data, seed), [&](std::exception_ptr e) {
        QHR_FUZZ_CHECK(!e);
        finished = true;
    });
    io.run();
    QHR_FUZZ_CHECK(finished);
    return 0;
}
