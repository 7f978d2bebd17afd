// The certificate and TLS configuration made at each start, checked as a
// viewer sees them through a real TLS handshake.
#include <gtest/gtest.h>

#include <thread>

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl.hpp>

#include "server.hpp"

namespace {

using asio::ip::tcp;

struct Handshake {
    std::vector<std::uint8_t> der;
    std::string version;
    bool ok = false;
};

// A handshake of a client limited to `max_version` with a server using the
// configuration.
Handshake handshake(const qhr::TlsConfig& config, int min_version, int max_version) {
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    std::thread server([&] {
        std::error_code ec;
        tcp::socket socket(io);
        acceptor.accept(socket, ec);
        asio::ssl::stream<tcp::socket> tls(std::move(socket), *config.context);
        tls.handshake(asio::ssl::stream_base::server, ec);
    });
    Handshake h;
    asio::ssl::context client_context(asio::ssl::context::tls_client);
    SSL_CTX_set_min_proto_version(client_context.native_handle(), min_version);
    SSL_CTX_set_max_proto_version(client_context.native_handle(), max_version);
    SSL_CTX_set_security_level(client_context.native_handle(), 0);
    asio::ssl::stream<tcp::socket> tls(io, client_context);
    tls.next_layer().connect(acceptor.local_endpoint());
    std::error_code ec;
    tls.handshake(asio::ssl::stream_base::client, ec);
    if (!ec) {
        h.ok = true;
        h.version = SSL_get_version(tls.native_handle());
        X509* cert = SSL_get1_peer_certificate(tls.native_handle());
        const int n = i2d_X509(cert, nullptr);
        h.der.resize(static_cast<std::size_t>(n));
        unsigned char* p = h.der.data();
        i2d_X509(cert, &p);
        X509_free(cert);
    }
    tls.next_layer().close();
    server.join();
    return h;
}

TEST(ServerTls, TheCertificateTheViewerSees) {
    auto config = qhr::make_tls_config();
    ASSERT_TRUE(config) << config.error().alternate();
    const Handshake h = handshake(*config, TLS1_2_VERSION, TLS1_3_VERSION);
    ASSERT_TRUE(h.ok);
    EXPECT_EQ(h.version, "TLSv1.3");
    EXPECT_EQ(h.der, config->certificate_der);

    unsigned char digest[32];
    unsigned int length = 0;
    EVP_Digest(h.der.data(), h.der.size(), digest, &length, EVP_sha256(), nullptr);
    EXPECT_EQ(config->fingerprint, qhr::hex_lower(std::span<const std::uint8_t>(digest, length)));
    EXPECT_EQ(config->fingerprint.size(), 64u);
    EXPECT_EQ(config->fingerprint.find_first_not_of("0123456789abcdef"), std::string::npos);

    const unsigned char* p = h.der.data();
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(h.der.size()));
    ASSERT_NE(cert, nullptr);
    EXPECT_EQ(X509_get_version(cert), 2); // v3
    EXPECT_EQ(X509_get_ext_count(cert), 1);
    auto* names =
        static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
    ASSERT_NE(names, nullptr);
    ASSERT_EQ(sk_GENERAL_NAME_num(names), 1);
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, 0);
    ASSERT_EQ(name->type, GEN_DNS);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(name->d.dNSName)),
                          ASN1_STRING_length(name->d.dNSName)),
              "quorssh-host");
    GENERAL_NAMES_free(names);

    EVP_PKEY* key = X509_get0_pubkey(cert);
    ASSERT_EQ(EVP_PKEY_get_base_id(key), EVP_PKEY_EC);
    char group[64] = {};
    EVP_PKEY_get_group_name(key, group, sizeof group, nullptr);
    EXPECT_STREQ(group, "prime256v1");
    EXPECT_EQ(X509_get_signature_nid(cert), NID_ecdsa_with_SHA256);
    EXPECT_EQ(X509_verify(cert, key), 1); // self-signed

    const ASN1_TIME* not_before = X509_get0_notBefore(cert);
    const ASN1_TIME* not_after = X509_get0_notAfter(cert);
    EXPECT_EQ(ASN1_STRING_type(not_before), V_ASN1_UTCTIME);
    EXPECT_EQ(ASN1_STRING_type(not_after), V_ASN1_GENERALIZEDTIME);
    auto text = [](const ASN1_TIME* t) {
        return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(t)),
                           ASN1_STRING_length(t));
    };
    EXPECT_EQ(text(not_before), "750101000000Z");
    EXPECT_EQ(text(not_after), "40960101000000Z");
    EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(cert), X509_get_issuer_name(cert)), 0);
    EXPECT_EQ(X509_NAME_entry_count(X509_get_subject_name(cert)), 1);
    X509_free(cert);
}

TEST(ServerTls, VersionsOffered) {
    auto config = qhr::make_tls_config();
    ASSERT_TRUE(config);
    const Handshake tls12 = handshake(*config, TLS1_2_VERSION, TLS1_2_VERSION);
    EXPECT_TRUE(tls12.ok);
    EXPECT_EQ(tls12.version, "TLSv1.2");
    EXPECT_FALSE(handshake(*config, TLS1_VERSION, TLS1_1_VERSION).ok);
}

TEST(ServerTls, TwoStartsGiveTwoCertificates) {
    auto first = qhr::make_tls_config();
    auto second = qhr::make_tls_config();
    ASSERT_TRUE(first && second);
    EXPECT_NE(first->fingerprint, second->fingerprint);
    EXPECT_NE(first->certificate_der, second->certificate_der);
}

TEST(ServerTls, HexLower) {
    const std::pair<std::vector<std::uint8_t>, std::string> cases[] = {
        {{0x00, 0xAB, 0x10}, "00ab10"}, {{}, ""}, {{0xFF, 0x0F, 0xF0, 0x9A}, "ff0ff09a"}};
    for (const auto& [bytes, text] : cases) {
        EXPECT_EQ(qhr::hex_lower(bytes), text);
    }
}

} // namespace
