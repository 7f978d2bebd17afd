// The one-time secret, its publication, the listener and the sign-in checks.
#include "credential.hpp"

#include <algorithm>
#include <charconv>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "base/os_string.hpp"
#include "question.hpp"
#include "windows_secret_file.hpp"

namespace qhr {

void wipe(std::string& text) {
    OPENSSL_cleanse(text.data(), text.capacity());
    text.clear();
}

Secret::Secret(const Secret& other) {
    text_.reserve(other.text_.size());
    text_.append(other.text_);
}

Secret::Secret(Secret&& other) noexcept : text_(std::move(other.text_)) {
    // A short text is copied, not moved, so the source may still hold it.
    wipe(other.text_);
}

Secret& Secret::operator=(const Secret& other) {
    if (this != &other) {
        wipe(text_);
        text_.reserve(other.text_.size());
        text_.append(other.text_);
    }
    return *this;
}

Secret& Secret::operator=(Secret&& other) noexcept {
    if (this != &other) {
        // The old buffer may be handed to the source by the move: zero it first.
        wipe(text_);
        text_ = std::move(other.text_);
        wipe(other.text_);
    }
    return *this;
}

Result<Secret> new_secret() {
    unsigned char bytes[SECRET_BYTES];
    if (RAND_bytes(bytes, static_cast<int>(sizeof bytes)) != 1) {
        OPENSSL_cleanse(bytes, sizeof bytes);
        return fail("the operating system gave no random bytes");
    }
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string text;
    text.reserve(SECRET_LENGTH);
    for (unsigned char byte : bytes) {
        text.push_back(DIGITS[byte >> 4]);
        text.push_back(DIGITS[byte & 0x0F]);
    }
    OPENSSL_cleanse(bytes, sizeof bytes);
    return Secret(std::move(text));
}

namespace {

constexpr std::string_view JSON_START = R"({"quorsshHostRdp": 1, "port": )";
constexpr std::string_view JSON_FINGERPRINT = R"(, "certificateSha256": ")";
constexpr std::string_view JSON_SECRET = R"(", "secret": ")";
constexpr std::string_view JSON_NOT_ATTENDED = R"(", "attended": false)";
constexpr std::string_view JSON_ATTENDED = R"(", "attended": true, "askSeconds": )";
constexpr std::string_view JSON_END = "}\n";
constexpr std::string_view SECRET_LINE = "quorssh-host-rdp: one-time secret ";

// The decimal digits of a number, without a heap buffer.
struct Decimal {
    char digits[8];
    std::size_t size;
    explicit Decimal(unsigned value) {
        size = static_cast<std::size_t>(std::to_chars(digits, digits + sizeof digits, value).ptr -
                                        digits);
    }
    std::string_view view() const { return {digits, size}; }
};

void write_no_next_secret(const Error& error) {
    write_stderr(fmt::format("quorssh-host-rdp: no secret for the next viewer: {:#}\n", error));
}

bool is_user_name(std::string_view user_name) {
    return user_name.size() == SIGN_IN_USER_NAME.size() && user_name == SIGN_IN_USER_NAME;
}

// Every byte is looked at once the lengths are equal, so the time of a refusal
// does not tell how much of the password was right.
bool same_secret(std::string_view password, std::string_view secret) {
    return password.size() == secret.size() &&
           CRYPTO_memcmp(password.data(), secret.data(), secret.size()) == 0;
}

} // namespace

std::string secret_file_json(std::uint16_t port, std::string_view fingerprint,
                             std::string_view secret,
                             std::optional<std::uint16_t> attended_seconds) {
    const Decimal port_text(port);
    std::optional<Decimal> ask_text;
    if (attended_seconds) {
        ask_text.emplace(std::clamp<unsigned>(*attended_seconds, 5, 120));
    }
    // Reserved exactly, so that appending never moves the secret to a bigger
    // buffer and leaves the old one behind.
    std::size_t size = JSON_START.size() + port_text.size + JSON_FINGERPRINT.size() +
                       fingerprint.size() + JSON_SECRET.size() + secret.size() + JSON_END.size();
    size += ask_text ? JSON_ATTENDED.size() + ask_text->size : JSON_NOT_ATTENDED.size();
    std::string line;
    line.reserve(size);
    line.append(JSON_START).append(port_text.view());
    line.append(JSON_FINGERPRINT).append(fingerprint);
    line.append(JSON_SECRET).append(secret);
    if (ask_text) {
        line.append(JSON_ATTENDED).append(ask_text->view());
    } else {
        line.append(JSON_NOT_ATTENDED);
    }
    line.append(JSON_END);
    return line;
}

Result<void> publish_secret(const CredentialFileConfig& config, std::string_view secret) {
    if (!config.file) {
        std::string line;
        line.reserve(SECRET_LINE.size() + secret.size() + 1);
        line.append(SECRET_LINE).append(secret).push_back('\n');
        write_stderr(line);
        wipe(line);
        return {};
    }
    std::string line =
        secret_file_json(config.port, config.fingerprint, secret, config.attended_seconds);
    Result<void> written = write_private_file(*config.file, line);
    wipe(line);
    return written;
}

asio::awaitable<Result<rdp::CheckOutcome>>
ServiceSignIn::check(const rdp::Credentials& credentials) {
    const bool matched = check_and_renew(credentials.username, credentials.password);
    if (!matched) {
        co_return rdp::CheckOutcome::refused;
    }
    // Only now: the next secret has been published (or could not be).
    accepted_sign_ins.fetch_add(1);
    co_return rdp::CheckOutcome::accepted;
}

bool ServiceSignIn::check_and_renew(std::string_view user_name, std::string_view password) {
    std::lock_guard guard(lock_);
    if (secret_.empty() || !is_user_name(user_name) || !same_secret(password, secret_.view())) {
        return false;
    }
    secret_.clear();
    Result<Secret> next = new_secret();
    if (!next) {
        write_no_next_secret(next.error());
        return true;
    }
    Result<void> published = publish_(next->view());
    if (!published) {
        next->clear();
        write_no_next_secret(published.error());
        return true;
    }
    secret_ = std::move(*next);
    return true;
}

asio::awaitable<Result<rdp::CheckOutcome>>
DirectSignIn::check(const rdp::Credentials& credentials) {
    const bool accepted = check_fixed_secret(credentials.username, credentials.password);
    if (!accepted) {
        co_return rdp::CheckOutcome::refused;
    }
    accepted_sign_ins.fetch_add(1);
    co_return rdp::CheckOutcome::accepted;
}

bool DirectSignIn::check_fixed_secret(std::string_view user_name, std::string_view password) {
    if (secret_.empty() || !is_user_name(user_name) || !same_secret(password, secret_.view())) {
        return false;
    }
    // Only a matching sign-in touches the flag, so a wrong one cannot use the
    // secret up.
    return !used_.exchange(true);
}

bool ask_blocking(Question& question, const std::atomic<bool>& running) {
    const bool yes = question.ask();
    if (yes && !running.load()) {
        // The check was abandoned while the person decided: nobody is let in.
        question.viewer_gone();
        return false;
    }
    return yes;
}

asio::awaitable<Result<rdp::CheckOutcome>>
AttendedCheck::check(const rdp::Credentials& credentials) {
    Result<rdp::CheckOutcome> first = co_await inner_->check(credentials);
    if (!first || *first == rdp::CheckOutcome::refused) {
        co_return first;
    }
    // False once this call has finished, or has been dropped unfinished: the
    // task goes on without it.
    auto running = std::make_shared<std::atomic<bool>>(true);
    struct Finish {
        std::shared_ptr<std::atomic<bool>> running;
        ~Finish() { running->exchange(false); }
    } finish{running};

    using AnswerSlot = asio::experimental::concurrent_channel<void(std::error_code, bool)>;
    auto answer = std::make_shared<AnswerSlot>(co_await asio::this_coro::executor, 1);
    asio::post(blocking_, [question = question_, running, answer] {
        bool yes = false;
        try {
            yes = ask_blocking(*question, *running);
        } catch (...) {
            // A task that ended abnormally refuses.
        }
        answer->try_send(std::error_code{}, yes);
    });
    auto [error, yes] =
        co_await answer->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
    co_return !error && yes ? rdp::CheckOutcome::accepted : rdp::CheckOutcome::refused;
}

namespace {

struct BoundListener {
    asio::ip::tcp::acceptor acceptor;
    std::uint16_t port;
};

Result<BoundListener> bind_loopback(const asio::any_io_executor& executor, std::uint16_t port) {
    asio::ip::tcp::acceptor acceptor(executor);
    const asio::ip::tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
    std::error_code error;
    acceptor.open(endpoint.protocol(), error);
#ifndef _WIN32
    // The usual listener option on Unix, so that a restarted host can take its
    // port while old connections linger in TIME_WAIT. On Windows the same
    // option would let another socket take the port too, so it stays off.
    if (!error) {
        acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true), error);
    }
#endif
    if (!error) {
        acceptor.bind(endpoint, error);
    }
    if (!error) {
        acceptor.listen(LISTEN_BACKLOG, error);
    }
    if (error) {
        return fail(Error::from(error).context(fmt::format("taking 127.0.0.1:{}", port)));
    }
    const asio::ip::tcp::endpoint local = acceptor.local_endpoint(error);
    if (error) {
        return fail(Error::from(error));
    }
    return BoundListener{std::move(acceptor), local.port()};
}

} // namespace

Result<ServiceListener> bind_listener(const asio::any_io_executor& executor, std::uint16_t port,
                                      CredentialFileConfig config) {
    BoundListener bound = QHR_TRY(bind_loopback(executor, port));
    config.port = bound.port;
    Secret secret = QHR_TRY(new_secret());
    QHR_TRY(publish_secret(config, secret.view()));
    PublishSecret publish = [config = std::move(config)](std::string_view next) {
        return publish_secret(config, next);
    };
    auto sign_in = std::make_shared<ServiceSignIn>(std::move(publish), std::move(secret));
    return ServiceListener{std::move(bound.acceptor), std::move(sign_in)};
}

Result<asio::ip::tcp::acceptor> bind_listener(const asio::any_io_executor& executor,
                                              std::uint16_t port) {
    BoundListener bound = QHR_TRY(bind_loopback(executor, port));
    return std::move(bound.acceptor);
}

} // namespace qhr
