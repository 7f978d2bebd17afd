// The RDP server: built once with the program's display, input handler and
// credential check, it serves one accepted TCP connection at a time over TLS.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/context.hpp>

#include "rdp/api.hpp"

namespace rdp {

struct ServerConfig {
    // The server's record of where it is reached; the caller owns the listener.
    asio::ip::tcp::endpoint address;
    std::shared_ptr<asio::ssl::context> tls;
    std::unique_ptr<DisplayHandler> display;
    std::unique_ptr<InputHandler> input;
    std::shared_ptr<CredentialCheck> credentials;
    // The largest fragmented update the server offers to send.
    std::uint32_t max_request_size = 8388608;
};

class Server {
public:
    explicit Server(ServerConfig config);
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    const asio::ip::tcp::endpoint& address() const { return config_.address; }

    // Serves one connection to its end. Cancelling it (terminal cancellation)
    // closes the connection at once and abandons whatever it waits for, a
    // pending credential check included. Never throws.
    asio::awaitable<Result<void>> serve(asio::ip::tcp::socket socket);

private:
    struct Connection;
    asio::awaitable<Result<void>> run(asio::ip::tcp::socket socket);

    ServerConfig config_;
    std::mutex display_lock_;
    std::mutex input_lock_;
};

} // namespace rdp
