// The viewer accept loop: one RDP connection at a time, each raced against the
// sign-in deadline and, when someone at the screen is asked, their stop.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "error.hpp"

namespace qhr {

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

} // namespace qhr
