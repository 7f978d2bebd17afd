#include "server.hpp"

#include <algorithm>
#include <random>

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/address_v4.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "base/os_string.hpp"
#include "windows_peer.hpp"

namespace qhr {

namespace {

template <class T, void (*Free)(T*)> struct Deleter {
    void operator()(T* p) const { Free(p); }
};
using PrivateKey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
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
    PrivateKey key(EVP_EC_gen("P-256"));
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

// ---- the viewer accept loop ----

std::optional<std::string> admit_all(const asio::ip::tcp::endpoint&,
                                     const asio::ip::tcp::endpoint&) {
    return std::nullopt;
}

std::optional<std::string> service_peer_check(const asio::ip::tcp::endpoint& peer,
                                              const asio::ip::tcp::endpoint& local) {
    return peer_refusal_reason(peer, local);
}

std::optional<std::string> RefusalLog::note_refusal(std::string_view reason,
                                                    std::chrono::steady_clock::time_point now) {
    ++refused;
    if (last_report) {
        // A clock that seems to run backwards counts as no time at all.
        auto elapsed =
            now > *last_report ? now - *last_report : std::chrono::steady_clock::duration{};
        if (std::chrono::duration_cast<std::chrono::seconds>(elapsed) < REFUSAL_REPORT_WINDOW) {
            return std::nullopt;
        }
    }
    std::string line = fmt::format(
        "quorssh-host-rdp: {} connection(s) closed at once; the last: {}", refused, reason);
    refused = 0;
    last_report = now;
    return line;
}

std::optional<std::string> ending_line(const ConnectionEnd& end,
                                       std::chrono::steady_clock::duration sign_in_time) {
    switch (end.kind) {
    case ConnectionEnd::Kind::Finished:
        if (end.result) {
            return std::nullopt;
        }
        return fmt::format("quorssh-host-rdp: a connection ended: {:#}", end.result.error());
    case ConnectionEnd::Kind::NotSignedIn:
        return fmt::format(
            "quorssh-host-rdp: a connection that did not sign in within {}s was closed",
            std::chrono::duration_cast<std::chrono::seconds>(sign_in_time).count());
    case ConnectionEnd::Kind::StoppedAtScreen:
        return std::string("quorssh-host-rdp: the person at the screen stopped the viewer: its "
                           "connection was closed");
    }
    return std::nullopt;
}

namespace {

using asio::ip::tcp;
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

// The race's shared state. Every handler that touches it runs on the loop's
// one thread, so it needs no lock; the handlers keep it alive past the race.
struct RaceState {
    explicit RaceState(const asio::any_io_executor& ex)
        : waker(ex, asio::steady_timer::time_point::max()), deadline(ex), stop_timer(ex) {}

    void wake() {
        woken = true;
        waker.cancel();
    }

    asio::steady_timer waker;
    bool woken = false;

    asio::cancellation_signal connection_cancel;
    std::optional<Result<void>> connection_result;

    asio::steady_timer deadline;
    bool deadline_fired = false;
    bool deadline_silent = false;

    asio::steady_timer stop_timer;
    bool stop_due = true;
};

unsigned default_draw() {
    thread_local std::minstd_rand engine{std::random_device{}()};
    return std::uniform_int_distribution<unsigned>(0, 2)(engine);
}

void default_line(std::string_view line) {
    std::string text(line);
    text += '\n';
    write_stderr(text);
}

} // namespace

asio::awaitable<ConnectionEnd> serve_connection(ServeConnection server, tcp::socket socket,
                                                const std::atomic<std::uint64_t>& accepted_sign_ins,
                                                std::uint64_t snapshot, ViewerQuestion* question,
                                                AcceptLoopSettings settings) {
    auto ex = co_await asio::this_coro::executor;
    auto st = std::make_shared<RaceState>(ex);
    const auto& draw =
        settings.draw_start ? settings.draw_start : std::function<unsigned()>(default_draw);

    // The connection runs on this same executor; its end only records the
    // result and wakes the race, which looks at it in its own turn.
    asio::co_spawn(
        ex, server(std::move(socket)),
        asio::bind_cancellation_slot(
            st->connection_cancel.slot(), [st](std::exception_ptr e, Result<void> result) {
                if (e) {
                    result = fail("the connection's run failed unexpectedly");
                }
                st->connection_result = std::move(result);
                st->wake();
            }));

    // The deadline counts from the race's first poll, which is now.
    st->deadline.expires_after(settings.sign_in_time);
    st->deadline.async_wait([st](std::error_code ec) {
        if (!ec) {
            st->deadline_fired = true;
            st->wake();
        }
    });

    std::optional<ConnectionEnd> end;
    while (!end) {
        unsigned start = draw() % 3;
        for (unsigned k = 0; k < 3 && !end; ++k) {
            switch ((start + k) % 3) {
            case 0:
                if (st->connection_result) {
                    end = ConnectionEnd{ConnectionEnd::Kind::Finished,
                                        std::move(*st->connection_result)};
                    st->connection_result.reset();
                }
                break;
            case 1:
                if (st->deadline_fired && !st->deadline_silent) {
                    // The count is read here and at no other moment.
                    if (accepted_sign_ins.load() == snapshot) {
                        end = ConnectionEnd{ConnectionEnd::Kind::NotSignedIn, {}};
                    } else {
                        st->deadline_silent = true;
                    }
                }
                break;
            case 2:
                if (question != nullptr && st->stop_due) {
                    st->stop_due = false;
                    if (question->stopped()) {
                        end = ConnectionEnd{ConnectionEnd::Kind::StoppedAtScreen, {}};
                    } else {
                        st->stop_timer.expires_after(settings.stop_poll_interval);
                        st->stop_timer.async_wait([st](std::error_code ec) {
                            if (!ec) {
                                st->stop_due = true;
                                st->wake();
                            }
                        });
                    }
                }
                break;
            }
        }
        if (end) {
            break;
        }
        if (!st->woken) {
            co_await st->waker.async_wait(use_tuple);
        }
        st->woken = false;
    }

    // Discard the contenders, the connection first: cancelling it closes its
    // TCP connection and abandons whatever it awaited. Its run is over once
    // its result is in; only then do the timers go.
    if (end->kind != ConnectionEnd::Kind::Finished) {
        st->connection_cancel.emit(asio::cancellation_type::terminal);
        while (!st->connection_result) {
            if (!st->woken) {
                co_await st->waker.async_wait(use_tuple);
            }
            st->woken = false;
        }
    }
    st->deadline.cancel();
    st->stop_timer.cancel();
    co_return std::move(*end);
}

asio::awaitable<Error> serve_viewers(std::shared_ptr<ViewerQuestion> question, PeerCheck peer_check,
                                     tcp::acceptor listener, ServeConnection server,
                                     const std::atomic<std::uint64_t>& accepted_sign_ins,
                                     AcceptLoopSettings settings) {
    if (!settings.write_line) {
        settings.write_line = default_line;
    }
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor acceptor = std::move(listener);
    std::error_code ec;
    acceptor.non_blocking(true, ec);
    if (ec) {
        co_return Error::from(ec);
    }
    tcp::endpoint local = acceptor.local_endpoint(ec);
    if (ec) {
        co_return Error::from(ec);
    }
    RefusalLog refusals;
    asio::steady_timer pause(ex);

    while (true) {
        // The peer's address comes with the accept: asked for afterwards, a
        // peer that reset at once would have none and look like a failed
        // accept, with its line and pause, outside the refusal log.
        tcp::endpoint peer;
        auto [accept_error, socket] = co_await acceptor.async_accept(peer, use_tuple);
        if (accept_error) {
            settings.write_line(fmt::format("quorssh-host-rdp: a connection could not be taken: {}",
                                            Error::from(accept_error)));
            pause.expires_after(settings.accept_retry_pause);
            co_await pause.async_wait(use_tuple);
            continue;
        }
        if (std::optional<std::string> reason = peer_check(peer, local)) {
            std::error_code ignored;
            socket.close(ignored);
            if (auto line = refusals.note_refusal(*reason, std::chrono::steady_clock::now())) {
                settings.write_line(*line);
            }
            continue;
        }
        std::uint64_t snapshot = accepted_sign_ins.load();
        ConnectionEnd end = co_await serve_connection(server, std::move(socket), accepted_sign_ins,
                                                      snapshot, question.get(), settings);
        if (auto line = ending_line(end, settings.sign_in_time)) {
            settings.write_line(*line);
        }
        if (question) {
            question->viewer_gone();
        }
    }
}

// ---- the input handlers ----

namespace {
template <class... F> struct Overloaded : F... { using F::operator()...; };
template <class... F> Overloaded(F...) -> Overloaded<F...>;
} // namespace

std::uint16_t clamp_to_screen(std::uint16_t value, std::uint16_t size) {
    std::uint16_t last = size == 0 ? 0 : static_cast<std::uint16_t>(size - 1);
    return std::min(value, last);
}

std::int32_t clamp_wheel(std::int32_t amount) {
    return std::clamp(amount, -WHEEL_LIMIT, WHEEL_LIMIT);
}

std::optional<InputMessage> map_keyboard(const rdp::KeyboardEvent& event) {
    return std::visit(
        Overloaded{
            [](const rdp::KeyPressed& e) -> std::optional<InputMessage> {
                return Key{e.code, e.extended, true};
            },
            [](const rdp::KeyReleased& e) -> std::optional<InputMessage> {
                return Key{e.code, e.extended, false};
            },
            [](const rdp::UnicodePressed& e) -> std::optional<InputMessage> {
                return Unicode{e.unit, true};
            },
            [](const rdp::UnicodeReleased& e) -> std::optional<InputMessage> {
                return Unicode{e.unit, false};
            },
            [](const rdp::Synchronize&) -> std::optional<InputMessage> { return std::nullopt; },
        },
        event);
}

std::optional<InputMessage> map_mouse(const rdp::MouseEvent& event, std::uint16_t width,
                                      std::uint16_t height) {
    using R = std::optional<InputMessage>;
    return std::visit(
        Overloaded{
            [&](const rdp::MouseMove& e) -> R {
                return Move{clamp_to_screen(e.x, width), clamp_to_screen(e.y, height)};
            },
            [](const rdp::RightPressed&) -> R {
                return Button{1, true};
            },
            [](const rdp::RightReleased&) -> R {
                return Button{1, false};
            },
            [](const rdp::LeftPressed&) -> R {
                return Button{0, true};
            },
            [](const rdp::LeftReleased&) -> R {
                return Button{0, false};
            },
            [](const rdp::MiddlePressed&) -> R {
                return Button{2, true};
            },
            [](const rdp::MiddleReleased&) -> R {
                return Button{2, false};
            },
            [](const rdp::Button4Pressed&) -> R {
                return Button{3, true};
            },
            [](const rdp::Button4Released&) -> R {
                return Button{3, false};
            },
            [](const rdp::Button5Pressed&) -> R {
                return Button{4, true};
            },
            [](const rdp::Button5Released&) -> R {
                return Button{4, false};
            },
            [](const rdp::VerticalScroll& e) -> R {
                return Wheel{clamp_wheel(e.amount), 0};
            },
            [](const rdp::Scroll& e) -> R {
                return Wheel{clamp_wheel(e.vertical), clamp_wheel(e.horizontal)};
            },
            [](const rdp::RelativeMove&) -> R { return std::nullopt; },
        },
        event);
}

void LinkInput::keyboard(const rdp::KeyboardEvent& event) {
    if (auto message = map_keyboard(event)) {
        send_input(writer_, *message);
    }
}

void LinkInput::mouse(const rdp::MouseEvent& event) {
    if (auto message = map_mouse(event, width_, height_)) {
        send_input(writer_, *message);
    }
}

void DirectInput::keyboard(const rdp::KeyboardEvent& event) {
    if (auto message = map_keyboard(event)) {
        inject(*message);
    }
}

void DirectInput::mouse(const rdp::MouseEvent& event) {
    if (auto message = map_mouse(event, clamp_width_, clamp_height_)) {
        inject(*message);
    }
}

void DirectInput::inject(const InputMessage& message) {
    std::visit(Overloaded{
                   [&](const Key& m) { injector_.send_scancode(m.scan_code, m.extended, m.down); },
                   [&](const Unicode& m) { injector_.send_unicode(m.unit, m.down); },
                   [&](const Move& m) {
                       injector_.send_mouse_move(inject_width_, inject_height_, m.x, m.y);
                   },
                   [&](const Button& m) { injector_.send_button(m.button, m.down); },
                   [&](const Wheel& m) { injector_.send_wheel(m.vertical, m.horizontal); },
               },
               message);
}

} // namespace qhr
