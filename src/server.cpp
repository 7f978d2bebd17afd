#include "server.hpp"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <asio/ip/address_v4.hpp>

namespace qhr {

namespace {

template <class T, void (*Free)(T*)> struct Deleter {
    void operator()(T* p) const { Free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Certificate = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Extension = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;
using Number = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using Pkcs8 =
    std::unique_ptr<PKCS8_PRIV_KEY_INFO, Deleter<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>>;

// The newest OpenSSL error as an error value, the queue cleared.
Error openssl_error(const char* what) {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) {
        return Error(what);
    }
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return Error(what, Error(text));
}

template <class F> std::vector<std::uint8_t> der_of(F encode) {
    const int length = encode(nullptr);
    if (length <= 0) {
        return {};
    }
    std::vector<std::uint8_t> der(static_cast<std::size_t>(length));
    unsigned char* p = der.data();
    encode(&p);
    return der;
}

struct MadeCertificate {
    std::vector<std::uint8_t> certificate;
    std::vector<std::uint8_t> private_key; // PKCS#8 DER
};

Result<MadeCertificate> make_certificate() {
    Key key(EVP_EC_gen("P-256"));
    if (!key) {
        return fail(openssl_error("EVP_EC_gen"));
    }
    Certificate cert(X509_new());
    if (!cert || X509_set_version(cert.get(), 2) != 1) {
        return fail(openssl_error("X509_new"));
    }
    // A random positive 127-bit serial number.
    std::uint8_t serial_bytes[16];
    if (RAND_bytes(serial_bytes, sizeof serial_bytes) != 1) {
        return fail(openssl_error("RAND_bytes"));
    }
    serial_bytes[0] &= 0x7F;
    Number serial(BN_bin2bn(serial_bytes, sizeof serial_bytes, nullptr));
    if (!serial || !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get()))) {
        return fail(openssl_error("the serial number"));
    }
    // From date strings: the C runtime's time conversions stop short of 4096.
    if (ASN1_TIME_set_string(X509_getm_notBefore(cert.get()), "750101000000Z") != 1 ||
        ASN1_TIME_set_string(X509_getm_notAfter(cert.get()), "40960101000000Z") != 1) {
        return fail(openssl_error("the validity"));
    }
    X509_NAME* name = X509_get_subject_name(cert.get());
    if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("quorssh-host"), -1, -1,
                                   0) != 1 ||
        X509_set_issuer_name(cert.get(), name) != 1) {
        return fail(openssl_error("the name"));
    }
    Extension san(X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, "DNS:quorssh-host"));
    if (!san || X509_add_ext(cert.get(), san.get(), -1) != 1) {
        return fail(openssl_error("the subject alternative name"));
    }
    if (X509_set_pubkey(cert.get(), key.get()) != 1 ||
        X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) {
        return fail(openssl_error("X509_sign"));
    }
    MadeCertificate made;
    made.certificate = der_of([&](unsigned char** p) { return i2d_X509(cert.get(), p); });
    Pkcs8 pkcs8(EVP_PKEY2PKCS8(key.get()));
    if (!pkcs8) {
        return fail(openssl_error("EVP_PKEY2PKCS8"));
    }
    made.private_key =
        der_of([&](unsigned char** p) { return i2d_PKCS8_PRIV_KEY_INFO(pkcs8.get(), p); });
    if (made.certificate.empty() || made.private_key.empty()) {
        return fail(openssl_error("the DER encoding"));
    }
    return made;
}

Result<std::shared_ptr<asio::ssl::context>> make_context(const MadeCertificate& made) {
    auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    if (SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION) != 1) {
        return fail(openssl_error("SSL_CTX_set_min_proto_version"));
    }
    std::error_code ec;
    context->set_options(
        asio::ssl::context::default_workarounds | asio::ssl::context::no_compression, ec);
    if (!ec) {
        context->set_verify_mode(asio::ssl::verify_none, ec);
    }
    if (!ec) {
        context->use_certificate(asio::buffer(made.certificate), asio::ssl::context::asn1, ec);
    }
    if (!ec) {
        context->use_private_key(asio::buffer(made.private_key), asio::ssl::context::asn1, ec);
    }
    if (ec) {
        ERR_clear_error();
        return fail(Error::from(ec));
    }
    return context;
}

} // namespace

std::string hex_lower(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0F]);
    }
    return out;
}

std::string certificate_fingerprint(std::span<const std::uint8_t> der) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(der.data(), der.size(), digest, &length, EVP_sha256(), nullptr);
    return hex_lower(std::span<const std::uint8_t>(digest, length));
}

Result<TlsConfig> make_tls_config() {
    MadeCertificate made = QHR_TRY_CTX("the certificate", make_certificate());
    TlsConfig config;
    config.fingerprint = certificate_fingerprint(made.certificate);
    config.context = QHR_TRY_CTX("the TLS configuration", make_context(made));
    OPENSSL_cleanse(made.private_key.data(), made.private_key.size());
    config.certificate_der = std::move(made.certificate);
    return config;
}

std::unique_ptr<rdp::Server> build_server(std::uint16_t port, const TlsConfig& tls,
                                          std::shared_ptr<rdp::CredentialCheck> check,
                                          std::unique_ptr<rdp::DisplayHandler> display,
                                          std::unique_ptr<rdp::InputHandler> input) {
    rdp::ServerConfig config;
    config.address = asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port);
    config.tls = tls.context;
    config.display = std::move(display);
    config.input = std::move(input);
    config.credentials = std::move(check);
    return std::make_unique<rdp::Server>(std::move(config));
}

} // namespace qhr
