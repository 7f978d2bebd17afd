#include "server.hpp"
#include "windows_peer.hpp"

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace qhr {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

TEST(RefusalLog, ReportsAtMostOncePerWindow) {
    RefusalLog log;
    Clock::time_point t0{};
    struct Step {
        Clock::duration at;
        const char* reason;
        const char* line; // nullptr: only counted
    };
    const Step steps[] = {
        {0s, "a", "quorssh-host-rdp: 1 connection(s) closed at once; the last: a"},
        {5s, "b", nullptr},
        {9900ms, "c", nullptr},
        {10s, "d", "quorssh-host-rdp: 3 connection(s) closed at once; the last: d"},
        // A clock that seems to run backwards counts as no time.
        {1s, "e", nullptr},
        {20s, "f", "quorssh-host-rdp: 2 connection(s) closed at once; the last: f"},
    };
    for (const Step& s : steps) {
        auto line = log.note_refusal(s.reason, t0 + s.at);
        if (s.line == nullptr) {
            EXPECT_FALSE(line) << s.reason;
        } else {
            ASSERT_TRUE(line) << s.reason;
            EXPECT_EQ(*line, s.line);
        }
    }
}

TEST(EndingLine, Texts) {
    EXPECT_EQ(ending_line({ConnectionEnd::Kind::Finished, {}}, SIGN_IN_TIME), std::nullopt);
    EXPECT_EQ(ending_line({ConnectionEnd::Kind::Finished, std::unexpected(Error("b", Error("a")))},
                          SIGN_IN_TIME),
              "quorssh-host-rdp: a connection ended: b: a");
    EXPECT_EQ(ending_line({ConnectionEnd::Kind::NotSignedIn, {}}, SIGN_IN_TIME),
              "quorssh-host-rdp: a connection that did not sign in within 15s was closed");
    EXPECT_EQ(
        ending_line({ConnectionEnd::Kind::StoppedAtScreen, {}}, SIGN_IN_TIME),
        "quorssh-host-rdp: the person at the screen stopped the viewer: its connection was closed");
}

// A listening socket on 127.0.0.1 with a port of the system's choosing.
struct Listener {
    explicit Listener(asio::io_context& ctx)
        : acceptor(ctx, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
        acceptor.non_blocking(true);
        endpoint = acceptor.local_endpoint();
    }
    tcp::acceptor release() { return std::move(acceptor); }
    tcp::acceptor acceptor;
    tcp::endpoint endpoint;
};

// Runs the context until the predicate holds or the time is up.
template <class Pred> bool run_until(asio::io_context& ctx, Pred pred, Clock::duration limit = 20s) {
    auto end = Clock::now() + limit;
    while (!pred() && Clock::now() < end) {
        ctx.run_one_for(10ms);
    }
    return pred();
}

struct FakeQuestion : ViewerQuestion {
    int stopped_calls = 0;
    int stop_after = -1; // stopped() says yes from this call on; -1 never
    int gone = 0;
    bool stopped() override {
        ++stopped_calls;
        return stop_after >= 0 && stopped_calls > stop_after;
    }
    void viewer_gone() override { ++gone; }
};

// A connection run that reads until its peer closes, raising the sign-in count
// after `sign_in_after` if given.
struct ScriptedServer {
    std::atomic<std::uint64_t>* count;
    std::optional<Clock::duration> sign_in_after;
    bool* ended_by_peer;

    ServeConnection fn() {
        return [this](tcp::socket socket) -> asio::awaitable<Result<void>> {
            auto ex = co_await asio::this_coro::executor;
            if (sign_in_after) {
                asio::steady_timer t(ex, *sign_in_after);
                co_await t.async_wait(asio::use_awaitable);
                count->fetch_add(1);
            }
            char byte;
            auto [ec, n] = co_await asio::async_read(socket, asio::buffer(&byte, 1), use_tuple);
            // Windows may see the peer's close as a reset rather than an end.
            if (ec == asio::error::eof || ec == asio::error::connection_reset) {
                *ended_by_peer = true;
                co_return Result<void>{};
            }
            co_return fail("read failed");
        };
    }
};

struct Race : ::testing::Test {
    asio::io_context ctx;
    std::atomic<std::uint64_t> count{0};
    bool ended_by_peer = false;
    AcceptLoopSettings settings = short_settings();
    static AcceptLoopSettings short_settings() {
        AcceptLoopSettings s;
        s.sign_in_time = 300ms;
        s.stop_poll_interval = 20ms;
        return s;
    }

    // A connected pair: the server's end and the client's.
    std::pair<tcp::socket, tcp::socket> pair() {
        tcp::acceptor acc(ctx, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        tcp::socket client(ctx);
        client.connect(acc.local_endpoint());
        return {acc.accept(), std::move(client)};
    }

    std::optional<ConnectionEnd> race(const ServeConnection& server, tcp::socket s,
                                      ViewerQuestion* q) {
        std::optional<ConnectionEnd> end;
        asio::co_spawn(ctx,
                       serve_connection(server, std::move(s), count, count.load(), q, settings),
                       [&](std::exception_ptr, ConnectionEnd e) { end = std::move(e); });
        run_until(ctx, [&] { return end.has_value(); });
        return end;
    }
};

// The client's end reads the end of the stream at once.
bool closed_by_server(tcp::socket& client) {
    client.non_blocking(false);
    char byte;
    std::error_code ec;
    client.read_some(asio::buffer(&byte, 1), ec);
    return ec == asio::error::eof || ec == asio::error::connection_reset;
}

TEST_F(Race, DeadlineClosesAConnectionThatDidNotSignIn) {
    ScriptedServer server{&count, std::nullopt, &ended_by_peer};
    auto [s, client] = pair();
    auto started = Clock::now();
    auto end = race(server.fn(), std::move(s), nullptr);
    ASSERT_TRUE(end);
    EXPECT_EQ(end->kind, ConnectionEnd::Kind::NotSignedIn);
    EXPECT_GE(Clock::now() - started, settings.sign_in_time);
    // Closed by the time the race has ended, before any line is written.
    EXPECT_TRUE(closed_by_server(client));
    EXPECT_EQ(count.load(), 0u);
}

TEST_F(Race, DeadlineFallsSilentAfterASignIn) {
    ScriptedServer server{&count, 50ms, &ended_by_peer};
    auto [s, client] = pair();
    std::optional<ConnectionEnd> end;
    asio::co_spawn(ctx, serve_connection(server.fn(), std::move(s), count, 0, nullptr, settings),
                   [&](std::exception_ptr, ConnectionEnd e) { end = std::move(e); });
    // Well past the deadline the connection still stands.
    run_until(
        ctx, [] { return false; }, 2 * settings.sign_in_time);
    EXPECT_FALSE(end);
    client.close();
    ASSERT_TRUE(run_until(ctx, [&] { return end.has_value(); }));
    EXPECT_EQ(end->kind, ConnectionEnd::Kind::Finished);
    EXPECT_TRUE(end->result);
    EXPECT_TRUE(ended_by_peer);
}

TEST_F(Race, StopPollEndsTheConnection) {
    ScriptedServer server{&count, 10ms, &ended_by_peer};
    FakeQuestion q;
    q.stop_after = 3;
    auto [s, client] = pair();
    auto end = race(server.fn(), std::move(s), &q);
    ASSERT_TRUE(end);
    EXPECT_EQ(end->kind, ConnectionEnd::Kind::StoppedAtScreen);
    EXPECT_EQ(q.stopped_calls, 4);
    EXPECT_TRUE(closed_by_server(client));
}

TEST_F(Race, ConnectionErrorIsFinished) {
    ServeConnection failing = [](tcp::socket) -> asio::awaitable<Result<void>> {
        co_return fail("credential validation rejected");
    };
    auto [s, client] = pair();
    auto end = race(failing, std::move(s), nullptr);
    ASSERT_TRUE(end);
    EXPECT_EQ(end->kind, ConnectionEnd::Kind::Finished);
    ASSERT_FALSE(end->result);
    EXPECT_EQ(end->result.error().message(), "credential validation rejected");
}

TEST_F(Race, StartIsDrawnAtEveryWakeUp) {
    ScriptedServer server{&count, std::nullopt, &ended_by_peer};
    FakeQuestion q;
    q.stop_after = 5;
    int draws = 0;
    settings.draw_start = [&] {
        return static_cast<unsigned>(draws++);
    };
    auto [s, client] = pair();
    auto end = race(server.fn(), std::move(s), &q);
    ASSERT_TRUE(end);
    EXPECT_EQ(end->kind, ConnectionEnd::Kind::StoppedAtScreen);
    // One draw for the first poll and one for each of the five timer wake-ups.
    EXPECT_EQ(draws, 6);
}

struct Loop : ::testing::Test {
    asio::io_context ctx;
    std::atomic<std::uint64_t> count{0};
    std::vector<std::string> lines;
    AcceptLoopSettings settings() {
        AcceptLoopSettings s;
        s.sign_in_time = 200ms;
        s.stop_poll_interval = 20ms;
        s.accept_retry_pause = 100ms;
        s.write_line = [this](std::string_view l) {
            lines.emplace_back(l);
        };
        return s;
    }
};

TEST_F(Loop, RefusedConnectionsAreClosedUnreadAndNotToldToTheQuestion) {
    Listener listener(ctx);
    auto q = std::make_shared<FakeQuestion>();
    int served = 0;
    ServeConnection server = [&](tcp::socket) -> asio::awaitable<Result<void>> {
        ++served;
        co_return Result<void>{};
    };
    PeerCheck refuse = [](const tcp::endpoint& peer,
                          const tcp::endpoint& local) -> std::optional<std::string> {
        EXPECT_TRUE(peer.address().is_loopback());
        EXPECT_NE(local.port(), 0);
        return std::string("no rights");
    };
    std::optional<Error> ended;
    asio::co_spawn(ctx, serve_viewers(q, refuse, listener.release(), server, count, settings()),
                   [&](std::exception_ptr, Error e) { ended = std::move(e); });
    tcp::socket a(ctx), b(ctx);
    a.connect(listener.endpoint);
    b.connect(listener.endpoint);
    ASSERT_TRUE(run_until(ctx, [&] { return !lines.empty(); }));
    run_until(
        ctx, [] { return false; }, 100ms);
    EXPECT_TRUE(closed_by_server(a));
    EXPECT_TRUE(closed_by_server(b));
    EXPECT_EQ(lines, std::vector<std::string>{
                         "quorssh-host-rdp: 1 connection(s) closed at once; the last: no rights"});
    EXPECT_EQ(served, 0);
    EXPECT_EQ(q->gone, 0);
    EXPECT_FALSE(ended);
}

TEST_F(Loop, EveryServedConnectionIsFollowedByViewerGone) {
    Listener listener(ctx);
    auto q = std::make_shared<FakeQuestion>();
    ScriptedServer scripted{&count, 0ms, nullptr};
    bool by_peer = false;
    scripted.ended_by_peer = &by_peer;
    std::optional<Error> ended;
    asio::co_spawn(
        ctx, serve_viewers(q, admit_all, listener.release(), scripted.fn(), count, settings()),
        [&](std::exception_ptr, Error e) { ended = std::move(e); });
    for (int i = 0; i < 2; ++i) {
        tcp::socket c(ctx);
        c.connect(listener.endpoint);
        run_until(ctx, [&] { return count.load() == static_cast<unsigned>(i + 1); });
        c.close();
        ASSERT_TRUE(run_until(ctx, [&] { return q->gone == i + 1; }));
    }
    // Ended with success: no line.
    EXPECT_TRUE(lines.empty()) << lines.front();
    EXPECT_TRUE(by_peer);
}

TEST_F(Loop, DeadlineLineAndTheNextViewerIsServed) {
    Listener listener(ctx);
    bool by_peer = false;
    ScriptedServer scripted{&count, std::nullopt, &by_peer};
    std::optional<Error> ended;
    asio::co_spawn(
        ctx,
        serve_viewers(nullptr, admit_all, listener.release(), scripted.fn(), count, settings()),
        [&](std::exception_ptr, Error e) { ended = std::move(e); });
    tcp::socket first(ctx), second(ctx);
    first.connect(listener.endpoint);
    second.connect(listener.endpoint); // waits in the backlog meanwhile
    ASSERT_TRUE(run_until(ctx, [&] { return lines.size() == 2; }));
    EXPECT_EQ(lines[0], "quorssh-host-rdp: a connection that did not sign in within 0s was closed");
    EXPECT_EQ(lines[1], lines[0]);
    EXPECT_TRUE(closed_by_server(first));
    EXPECT_TRUE(closed_by_server(second));
}

TEST_F(Loop, FailedAcceptsAreRetriedAfterAPause) {
#ifdef _WIN32
    GTEST_SKIP()
        << "an overlapped accept on a socket that does not listen waits instead of failing";
#endif
    // A socket that is not listening: every accept fails at once.
    tcp::acceptor unlistened(ctx);
    unlistened.open(tcp::v4());
    unlistened.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    unlistened.non_blocking(true);
    std::optional<Error> ended;
    asio::co_spawn(
        ctx,
        serve_viewers(
            nullptr, admit_all, std::move(unlistened),
            [](tcp::socket) -> asio::awaitable<Result<void>> { co_return Result<void>{}; }, count,
            settings()),
        [&](std::exception_ptr, Error e) { ended = std::move(e); });
    run_until(
        ctx, [] { return false; }, 450ms);
    ASSERT_FALSE(ended);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_LE(lines.size(), 6u);
    EXPECT_TRUE(lines[0].starts_with("quorssh-host-rdp: a connection could not be taken: "))
        << lines[0];
    EXPECT_TRUE(lines[0].ends_with(")")) << lines[0];
}

// A client that connects and resets its connection before the loop takes it.
void connect_and_reset(asio::io_context& ctx, const tcp::endpoint& to) {
    tcp::socket c(ctx);
    c.connect(to);
    c.set_option(asio::socket_base::linger(true, 0));
    c.close();
}

// A connection reset at once still has the peer's address from its accept: it
// goes to the peer check like any other, with no failed-accept line or pause.
TEST_F(Loop, AConnectionResetAtOnceGoesToThePeerCheck) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows drops such a connection from the backlog (asio takes the next on "
                    "ERROR_NETNAME_DELETED); Wine fails the accept with ERROR_UNEXP_NET_ERR";
#endif
    struct Case {
        const char* name;
        PeerCheck check;
        // Of the five reset and one kept connection; the service's check finds
        // no process behind a reset one, and the kept one's fate depends on
        // this test's rights.
        std::optional<std::size_t> served;
    };
    const Case cases[] = {
        {"direct", admit_all, 6},
        {"service", service_peer_check, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        lines.clear();
        // A context of each case's own, so that the loop ends with it.
        asio::io_context io;
        Listener listener(io);
        std::vector<tcp::endpoint> checked;
        PeerCheck check = [&](const tcp::endpoint& peer, const tcp::endpoint& local) {
            checked.push_back(peer);
            return c.check(peer, local);
        };
        std::size_t served = 0;
        ServeConnection server = [&](tcp::socket) -> asio::awaitable<Result<void>> {
            ++served;
            co_return Result<void>{};
        };
        AcceptLoopSettings s = settings();
        // A pause would hold the kept connection past the test's time.
        s.accept_retry_pause = 1h;
        for (int i = 0; i < 5; ++i) {
            connect_and_reset(io, listener.endpoint);
        }
        tcp::socket kept(io);
        kept.connect(listener.endpoint);
        asio::co_spawn(io, serve_viewers(nullptr, check, listener.release(), server, count, s),
                       asio::detached);
        ASSERT_TRUE(run_until(io, [&] { return checked.size() == 6; }));
        if (c.served) {
            ASSERT_TRUE(run_until(io, [&] { return served == *c.served; }));
        }
        for (const tcp::endpoint& peer : checked) {
            EXPECT_TRUE(peer.address().is_loopback());
            EXPECT_NE(peer.port(), 0);
        }
        if (!c.served) {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0], std::string("quorssh-host-rdp: 1 connection(s) closed at once; the "
                                            "last: ") +
                                    std::string(NO_OWNER));
        } else {
            EXPECT_TRUE(lines.empty()) << lines.front();
        }
    }
}

TEST_F(Loop, ABadListenerEndsTheLoop) {
    std::optional<Error> ended;
    asio::co_spawn(
        ctx,
        serve_viewers(
            nullptr, admit_all, tcp::acceptor(ctx),
            [](tcp::socket) -> asio::awaitable<Result<void>> { co_return Result<void>{}; }, count,
            settings()),
        [&](std::exception_ptr, Error e) { ended = std::move(e); });
    ASSERT_TRUE(run_until(ctx, [&] { return ended.has_value(); }));
    EXPECT_TRUE(ended->message().ends_with(")")) << ended->message();
}

} // namespace
} // namespace qhr
