// Records what a real viewer sends in a sign-in: the bytes before the TLS
// handshake and the decrypted ones after it, as one stream, up to a few
// seconds into the session. The sequence is this server's own; any user name
// and password are taken, and no picture is sent. Run by hand, with a viewer
// pointed at the port:
//   record_signin <port> <output file> [seconds]
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/stream.hpp>
#include <asio/steady_timer.hpp>

#include "pdu_framing/framing.hpp"
#include "rdp/acceptor.hpp"
#include "server.hpp"

namespace {

using Tcp = asio::ip::tcp;
using Bytes = std::vector<std::uint8_t>;

// Keeps a copy of every byte the stream gives.
template <class S> struct Recording {
    S stream;
    Bytes* record;
    asio::awaitable<pdu_framing::IoResult<std::size_t>> read_some(Bytes& buffer) {
        const std::size_t before = buffer.size();
        auto n = co_await stream.read_some(buffer);
        record->insert(record->end(), buffer.begin() + static_cast<std::ptrdiff_t>(before),
                       buffer.end());
        co_return n;
    }
    asio::awaitable<pdu_framing::IoResult<void>> write_all(std::span<const std::uint8_t> bytes) {
        co_return co_await stream.write_all(bytes);
    }
};

template <class S>
asio::awaitable<bool> sequence(pdu_framing::Framed<S>& framed, rdp::Acceptor& acceptor) {
    Bytes out;
    for (;;) {
        if (acceptor.state() == rdp::AcceptorState::credential_check) {
            auto credentials = acceptor.take_credentials();
            std::fprintf(stderr, "record_signin: user %s\n",
                         credentials ? credentials->username.c_str() : "?");
            acceptor.credentials_accepted({640, 400});
            continue;
        }
        if (acceptor.state() == rdp::AcceptorState::tls_upgrade || acceptor.is_active()) {
            co_return true;
        }
        auto step = co_await pdu_framing::single_sequence_step(framed, acceptor, out);
        if (!step) {
            std::fprintf(stderr, "record_signin: %s\n", step.error().alternate().c_str());
            co_return false;
        }
    }
}

asio::awaitable<void> record(Tcp::acceptor& listener, asio::ssl::context& tls_context,
                             Bytes& record, int seconds) {
    using namespace asio::experimental::awaitable_operators;
    Tcp::socket socket = co_await listener.async_accept(asio::use_awaitable);
    rdp::Acceptor acceptor(8388608);
    {
        using Plain = Recording<pdu_framing::AsioStream<Tcp::socket&>>;
        pdu_framing::Framed<Plain> plain{
            Plain{pdu_framing::AsioStream<Tcp::socket&>(socket), &record}};
        if (!co_await sequence(plain, acceptor)) {
            co_return;
        }
    }
    asio::ssl::stream<Tcp::socket> tls(std::move(socket), tls_context);
    co_await tls.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
    acceptor.tls_established();
    using Secured = Recording<pdu_framing::AsioStream<asio::ssl::stream<Tcp::socket>&>>;
    pdu_framing::Framed<Secured> framed{
        Secured{pdu_framing::AsioStream<asio::ssl::stream<Tcp::socket>&>(tls), &record}};
    if (!co_await sequence(framed, acceptor)) {
        co_return;
    }
    std::fprintf(stderr, "record_signin: active\n");
    asio::steady_timer until(co_await asio::this_coro::executor, std::chrono::seconds(seconds));
    auto session = [&]() -> asio::awaitable<void> {
        for (;;) {
            auto pdu = co_await framed.read_pdu();
            if (!pdu) {
                co_return;
            }
        }
    };
    co_await (session() || until.async_wait(asio::use_awaitable));
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: record_signin <port> <output file> [seconds]\n");
        return 2;
    }
    auto tls = qhr::make_tls_config();
    if (!tls) {
        std::fprintf(stderr, "record_signin: %s\n", tls.error().alternate().c_str());
        return 1;
    }
    asio::io_context io;
    Tcp::acceptor listener(io, Tcp::endpoint(asio::ip::address_v4::loopback(),
                                             static_cast<std::uint16_t>(std::stoi(argv[1]))));
    Bytes bytes;
    asio::co_spawn(io, record(listener, *tls->context, bytes, argc > 3 ? std::stoi(argv[3]) : 3),
                   [](std::exception_ptr) {});
    io.run();
    std::ofstream(argv[2], std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    std::fprintf(stderr, "record_signin: %zu bytes\n", bytes.size());
    return 0;
}
