// The program's RDP server set-up: the self-signed certificate and TLS
// configuration made at each start, and the server built from the program's
// display, input handler and credential check.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include <asio/ssl/context.hpp>

#include "error.hpp"
#include "rdp/api.hpp"
#include "rdp/server.hpp"

namespace qhr {

struct TlsConfig {
    // SHA-256 of the certificate's DER bytes, 64 lower-case hex digits.
    std::string fingerprint;
    std::shared_ptr<asio::ssl::context> context;
    // The certificate as the TLS handshake presents it.
    std::vector<std::uint8_t> certificate_der;
};

Result<TlsConfig> make_tls_config();
std::string certificate_fingerprint(std::span<const std::uint8_t> der);
std::string hex_lower(std::span<const std::uint8_t> bytes);

std::unique_ptr<rdp::Server> build_server(std::uint16_t port, const TlsConfig& tls,
                                          std::shared_ptr<rdp::CredentialCheck> check,
                                          std::unique_ptr<rdp::DisplayHandler> display,
                                          std::unique_ptr<rdp::InputHandler> input);

} // namespace qhr
