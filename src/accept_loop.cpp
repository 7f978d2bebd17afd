#include "accept_loop.hpp"

#include <random>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "os_string.hpp"

namespace qhr {

std::optional<std::string> admit_all(const asio::ip::tcp::endpoint&,
                                     const asio::ip::tcp::endpoint&) {
    return std::nullopt;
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
        auto [accept_error, socket] = co_await acceptor.async_accept(use_tuple);
        tcp::endpoint peer;
        if (!accept_error) {
            // A peer that went between the accept and this call counts as a
            // failed accept: there is no address to check.
            peer = socket.remote_endpoint(accept_error);
        }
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

} // namespace qhr
