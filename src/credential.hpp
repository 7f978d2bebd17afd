// The one-time secret that a viewer signs in with, its publication (standard
// error or the credential file), the loopback listener and the two sign-in
// checks: service mode renews the secret at every sign-in, direct mode's one
// secret works once.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/ip/tcp.hpp>

#include "base/error.hpp"
#include "rdp/api.hpp"

namespace qhr {

// The user name every viewer signs in with, compared byte for byte.
inline constexpr std::string_view SIGN_IN_USER_NAME = "lorvine";
inline constexpr std::size_t SECRET_BYTES = 32;
inline constexpr std::size_t SECRET_LENGTH = 2 * SECRET_BYTES;
inline constexpr int LISTEN_BACKLOG = 128;

// Overwrites a text's whole buffer, spare capacity included, then empties it.
void wipe(std::string& text);

// A one-time secret's text. Its buffer is wiped whenever the text goes: when
// the secret is dropped, replaced or moved from. Copies are made with exactly
// the capacity they need, so that no grown buffer is left behind.
class Secret {
public:
    Secret() = default;
    explicit Secret(std::string&& text) : text_(std::move(text)) {}
    Secret(const Secret& other);
    Secret(Secret&& other) noexcept;
    Secret& operator=(const Secret& other);
    Secret& operator=(Secret&& other) noexcept;
    ~Secret() { wipe(text_); }

    std::string_view view() const { return text_; }
    bool empty() const { return text_.empty(); }
    void clear() { wipe(text_); }

private:
    std::string text_;
};

// 64 lowercase hex digits of 32 bytes from the secure random source.
Result<Secret> new_secret();

// The credential file's one line, line feed included. attended_seconds is
// present in attended mode; the file shows it clamped to 5..120.
std::string secret_file_json(std::uint16_t port, std::string_view fingerprint,
                             std::string_view secret,
                             std::optional<std::uint16_t> attended_seconds);

// What publishing a secret needs; port is the port actually bound.
struct CredentialFileConfig {
    std::string fingerprint;
    std::optional<std::filesystem::path> file;
    std::optional<std::uint16_t> attended_seconds;
    std::uint16_t port = 0;
};

// Writes the credential file with the secret, or without a file the line
// "quorssh-host-rdp: one-time secret ..." on standard error.
Result<void> publish_secret(const CredentialFileConfig& config, std::string_view secret);

// Publishes one secret with a fixed configuration, as often as it is called.
using PublishSecret = std::function<Result<void>(std::string_view secret)>;

// The sign-in check of one mode with the count of the sign-ins it accepted,
// which the accept loop watches for its deadline.
class SignInState : public rdp::CredentialCheck {
public:
    // Raised only by the check, after the comparison and any publication.
    std::atomic<std::uint64_t> accepted_sign_ins{0};
};

// Service mode: every accepted sign-in uses the secret up and publishes the
// next one before holding it.
class ServiceSignIn final : public SignInState {
public:
    ServiceSignIn(PublishSecret publish, Secret secret)
        : publish_(std::move(publish)), secret_(std::move(secret)) {}

    asio::awaitable<Result<rdp::CheckOutcome>> check(const rdp::Credentials& credentials) override;

    // Compares under the lock and, on a match, renews the secret before the
    // lock is released. A refusal leaves the held secret valid.
    bool check_and_renew(std::string_view user_name, std::string_view password);

private:
    PublishSecret publish_;
    std::mutex lock_;
    // Empty when none is held: after making or publishing the next one failed.
    Secret secret_;
};

// Direct mode: one secret for the life of the process, good for one sign-in.
class DirectSignIn final : public SignInState {
public:
    explicit DirectSignIn(Secret secret) : secret_(std::move(secret)) {}

    asio::awaitable<Result<rdp::CheckOutcome>> check(const rdp::Credentials& credentials) override;

    bool check_fixed_secret(std::string_view user_name, std::string_view password);

private:
    const Secret secret_;
    std::atomic<bool> used_{false};
};

class Question;

// Attended service mode: a sign-in that the service's check accepts is put to
// the person at the screen, on the pool for blocking work so that the
// connection's thread never waits for the person. The secret is used up by
// then, whatever the answer.
class AttendedCheck final : public rdp::CredentialCheck {
public:
    AttendedCheck(std::shared_ptr<rdp::CredentialCheck> inner, std::shared_ptr<Question> question,
                  asio::any_io_executor blocking)
        : inner_(std::move(inner)), question_(std::move(question)), blocking_(std::move(blocking)) {
    }

    asio::awaitable<Result<rdp::CheckOutcome>> check(const rdp::Credentials& credentials) override;

private:
    std::shared_ptr<rdp::CredentialCheck> inner_;
    std::shared_ptr<Question> question_;
    asio::any_io_executor blocking_;
};

// The blocking task of one attended check: the person's answer, withdrawn
// when nobody awaits it any more (running false).
bool ask_blocking(Question& question, const std::atomic<bool>& running);

// The listener on 127.0.0.1 and the port, and the first secret made and
// published with the bound port in the configuration.
struct ServiceListener {
    asio::ip::tcp::acceptor listener;
    std::shared_ptr<ServiceSignIn> sign_in;
};
Result<ServiceListener> bind_listener(const asio::any_io_executor& executor, std::uint16_t port,
                                      CredentialFileConfig config);

// The listener on 127.0.0.1 and the port, for direct mode.
Result<asio::ip::tcp::acceptor> bind_listener(const asio::any_io_executor& executor,
                                              std::uint16_t port);

} // namespace qhr
