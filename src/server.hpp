// The program's RDP serving: the self-signed certificate and TLS configuration
// made at each start, the server built from the program's display, input
// handler and credential check, the viewer accept loop that hands it one
// connection at a time, and the input handlers.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/context.hpp>

#include "base/error.hpp"
#include "link.hpp"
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

// ---- the viewer accept loop ----

inline constexpr std::chrono::seconds SIGN_IN_TIME{15};
inline constexpr std::chrono::milliseconds STOP_POLL_INTERVAL{100};
inline constexpr std::chrono::milliseconds ACCEPT_RETRY_PAUSE{100};
inline constexpr std::chrono::seconds REFUSAL_REPORT_WINDOW{10};

// Admits a connection (no value) or refuses it with the reason; given the
// peer's address, then the listener's own.
using PeerCheck = std::function<std::optional<std::string>(const asio::ip::tcp::endpoint& peer,
                                                           const asio::ip::tcp::endpoint& local)>;

// Direct mode's check: every connection that reaches the loopback port.
std::optional<std::string> admit_all(const asio::ip::tcp::endpoint& peer,
                                     const asio::ip::tcp::endpoint& local);
// Service mode's check: only a peer process that runs as SYSTEM or with the
// Administrators group enabled.
std::optional<std::string> service_peer_check(const asio::ip::tcp::endpoint& peer,
                                              const asio::ip::tcp::endpoint& local);

// What the accept loop needs of the attended question.
class ViewerQuestion {
public:
    virtual ~ViewerQuestion() = default;
    // Whether the person at the screen has stopped the viewer; never blocks.
    virtual bool stopped() = 0;
    // The viewer's connection has ended.
    virtual void viewer_gone() = 0;
};

// The RDP library's run of one accepted connection. Terminal cancellation of
// the awaiting operation closes the connection and abandons what it awaited.
using ServeConnection = std::function<asio::awaitable<Result<void>>(asio::ip::tcp::socket)>;

// Reports refused connections at most once per window.
struct RefusalLog {
    std::uint64_t refused = 0;
    std::optional<std::chrono::steady_clock::time_point> last_report;

    // Counts the refusal; gives the report line when one is due.
    std::optional<std::string> note_refusal(std::string_view reason,
                                            std::chrono::steady_clock::time_point now);
};

struct ConnectionEnd {
    enum class Kind { Finished, NotSignedIn, StoppedAtScreen };
    Kind kind;
    // The library's result, when the connection itself ended the race.
    Result<void> result;
};

// The durations of the loop and where its lines go; tests shorten the one and
// collect the other.
struct AcceptLoopSettings {
    std::chrono::steady_clock::duration sign_in_time = SIGN_IN_TIME;
    std::chrono::steady_clock::duration stop_poll_interval = STOP_POLL_INTERVAL;
    std::chrono::steady_clock::duration accept_retry_pause = ACCEPT_RETRY_PAUSE;
    std::function<void(std::string_view)> write_line;
    // Draws the race's start index, 0 to 2.
    std::function<unsigned()> draw_start;
};

// Races one admitted connection against the deadline and the stop poll.
asio::awaitable<ConnectionEnd> serve_connection(ServeConnection server,
                                                asio::ip::tcp::socket socket,
                                                const std::atomic<std::uint64_t>& accepted_sign_ins,
                                                std::uint64_t snapshot, ViewerQuestion* question,
                                                AcceptLoopSettings settings);

// The line an ending is reported with, if any.
std::optional<std::string> ending_line(const ConnectionEnd& end,
                                       std::chrono::steady_clock::duration sign_in_time);

// Accepts viewers one at a time until a start-up failure; never gives success.
// The listener is bound and listening, made on the loop's own executor.
asio::awaitable<Error> serve_viewers(std::shared_ptr<ViewerQuestion> question, PeerCheck peer_check,
                                     asio::ip::tcp::acceptor listener, ServeConnection server,
                                     const std::atomic<std::uint64_t>& accepted_sign_ins,
                                     AcceptLoopSettings settings = {});

// ---- the input handlers ----

// A position clamped to a screen of that size (0 on a screen of no width).
std::uint16_t clamp_to_screen(std::uint16_t value, std::uint16_t size);
// A wheel amount clamped to -WHEEL_LIMIT..WHEEL_LIMIT.
std::int32_t clamp_wheel(std::int32_t amount);

// The link message of a viewer's event, or none for those that are dropped
// (lock-key synchronize, relative moves). Moves are clamped to the screen.
std::optional<InputMessage> map_keyboard(const rdp::KeyboardEvent& event);
std::optional<InputMessage> map_mouse(const rdp::MouseEvent& event, std::uint16_t width,
                                      std::uint16_t height);

// Service mode: each event goes to the helper over the input pipe; once a
// write has failed, every later one is dropped.
class LinkInput final : public rdp::InputHandler {
public:
    LinkInput(InputWriter writer, std::uint16_t width, std::uint16_t height)
        : writer_(std::move(writer)), width_(width), height_(height) {}
    void keyboard(const rdp::KeyboardEvent& event) override;
    void mouse(const rdp::MouseEvent& event) override;
    const InputWriter& writer() const { return writer_; }

private:
    InputWriter writer_;
    std::uint16_t width_;
    std::uint16_t height_;
};

// Direct mode: each event is injected in this process. Moves are scaled by the
// first size and clamped to the second.
class DirectInput final : public rdp::InputHandler {
public:
    DirectInput(std::uint16_t inject_width, std::uint16_t inject_height, std::uint16_t clamp_width,
                std::uint16_t clamp_height, Injector& injector = desktop_injector())
        : inject_width_(inject_width), inject_height_(inject_height), clamp_width_(clamp_width),
          clamp_height_(clamp_height), injector_(injector) {}
    void keyboard(const rdp::KeyboardEvent& event) override;
    void mouse(const rdp::MouseEvent& event) override;

private:
    void inject(const InputMessage& message);

    std::uint16_t inject_width_;
    std::uint16_t inject_height_;
    std::uint16_t clamp_width_;
    std::uint16_t clamp_height_;
    Injector& injector_;
};

} // namespace qhr
