// Test fixtures for the RDP server: a synthetic display, recorded input, a
// fixed sign-in, the server on a free loopback port, and child processes
// (Xvfb screens, xfreerdp) that are ended when the test ends.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ssl.hpp>

#include "linux/end_process.hpp"
#include "linux/xvfb.hpp"
#include "rdp/api.hpp"
#include "rdp/log.hpp"
#include "rdp/server.hpp"
#include "rdp_client_pdus.hpp"
#include "server.hpp"

namespace rdp_test {

using namespace std::chrono_literals;

// The picture served: a gradient with stripes, then a square that moves.
struct Picture {
    std::uint16_t width, height;
    std::vector<std::uint8_t> bgra;
    std::uint32_t at(int x, int y) const {
        const auto* p = &bgra[(static_cast<std::size_t>(y) * width + x) * 4];
        return (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) | p[0];
    }
};

inline Picture base_picture(std::uint16_t width, std::uint16_t height) {
    Picture pic{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4)};
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            auto* p = &pic.bgra[(static_cast<std::size_t>(y) * width + x) * 4];
            if (x >= width - 64) {
                // A column of noise, translucent too, one tile wide, that no
                // planar encoding makes smaller: it goes uncompressed.
                std::uint32_t n = static_cast<std::uint32_t>(x * 7919 + y * 104729);
                n ^= n << 13;
                n ^= n >> 17;
                n ^= n << 5;
                p[0] = static_cast<std::uint8_t>(n);
                p[1] = static_cast<std::uint8_t>(n >> 8);
                p[2] = static_cast<std::uint8_t>(n >> 16);
                p[3] = static_cast<std::uint8_t>(n >> 24);
                continue;
            }
            const bool stripe = (x / 7 + y / 5) % 3 == 0;
            p[0] = static_cast<std::uint8_t>(stripe ? 255 - x : x * 3);
            p[1] = static_cast<std::uint8_t>(y * 2);
            p[2] = static_cast<std::uint8_t>((x ^ y) & 0xFF);
            p[3] = 255;
        }
    }
    return pic;
}

// A square of `side` at (x, y) in a colour that depends on `step`.
inline void paint_square(Picture& pic, int x0, int y0, int side, int step) {
    for (int y = y0; y < y0 + side && y < pic.height; ++y) {
        for (int x = x0; x < x0 + side && x < pic.width; ++x) {
            auto* p = &pic.bgra[(static_cast<std::size_t>(y) * pic.width + x) * 4];
            p[0] = static_cast<std::uint8_t>(40 * step);
            p[1] = static_cast<std::uint8_t>(200 - 10 * step);
            p[2] = static_cast<std::uint8_t>(90 + x - x0);
            p[3] = 255;
        }
    }
}

inline rdp::BitmapUpdate cut(const Picture& pic, int x, int y, int w, int h) {
    rdp::BitmapUpdate u;
    u.x = static_cast<std::uint16_t>(x);
    u.y = static_cast<std::uint16_t>(y);
    u.width = static_cast<std::uint16_t>(w);
    u.height = static_cast<std::uint16_t>(h);
    u.stride = static_cast<std::size_t>(w) * 4;
    u.data.resize(u.stride * h);
    for (int row = 0; row < h; ++row) {
        std::memcpy(&u.data[row * u.stride], &pic.bgra[((y + row) * pic.width + x) * 4], u.stride);
    }
    return u;
}

struct DisplayLog {
    std::mutex lock;
    int updates_calls = 0;
    bool fail_updates = false;
    int streams_dropped = 0;
};

// The whole picture first, then the moving square a few times, then nothing
// more until the connection ends.
class SyntheticUpdates final : public rdp::DisplayUpdates {
public:
    SyntheticUpdates(std::uint16_t w, std::uint16_t h, std::shared_ptr<DisplayLog> log = nullptr)
        : pic_(base_picture(w, h)), log_(std::move(log)) {}
    ~SyntheticUpdates() override {
        if (log_) {
            std::lock_guard g(log_->lock);
            ++log_->streams_dropped;
        }
    }
    asio::awaitable<std::optional<rdp::BitmapUpdate>> next_update() override {
        auto ex = co_await asio::this_coro::executor;
        if (step_ == 0) {
            ++step_;
            co_return cut(pic_, 0, 0, pic_.width, pic_.height);
        }
        if (step_ <= 5) {
            asio::steady_timer t(ex, 30ms);
            co_await t.async_wait(asio::use_awaitable);
            const int side = 40;
            const int x = 10 + 23 * step_, y = 5 + 11 * step_;
            paint_square(pic_, x, y, side, step_);
            ++step_;
            co_return cut(pic_, x, y, std::min(side, pic_.width - x),
                          std::min(side, pic_.height - y));
        }
        asio::steady_timer forever(ex, std::chrono::hours(24));
        co_await forever.async_wait(asio::use_awaitable);
        co_return std::nullopt;
    }
    static Picture final_picture(std::uint16_t w, std::uint16_t h) {
        Picture pic = base_picture(w, h);
        for (int step = 1; step <= 5; ++step) {
            paint_square(pic, 10 + 23 * step, 5 + 11 * step, 40, step);
        }
        return pic;
    }

private:
    Picture pic_;
    std::shared_ptr<DisplayLog> log_;
    int step_ = 0;
};

class SyntheticDisplay final : public rdp::DisplayHandler {
public:
    SyntheticDisplay(std::uint16_t w, std::uint16_t h, std::shared_ptr<DisplayLog> log)
        : w_(w), h_(h), log_(std::move(log)) {}
    rdp::DesktopSize size() override { return {w_, h_}; }
    rdp::Result<std::unique_ptr<rdp::DisplayUpdates>> updates() override {
        std::lock_guard g(log_->lock);
        ++log_->updates_calls;
        if (log_->fail_updates) {
            return qhr::fail("the screen's source has ended");
        }
        return std::make_unique<SyntheticUpdates>(w_, h_, log_);
    }

private:
    std::uint16_t w_, h_;
    std::shared_ptr<DisplayLog> log_;
};

// Every event the server hands over, in order, with a wait for a count.
struct InputLog {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::variant<rdp::KeyboardEvent, rdp::MouseEvent>> events;
    bool wait_for(std::function<bool(const decltype(events)&)> done,
                  std::chrono::seconds limit = 20s) {
        std::unique_lock g(lock);
        return changed.wait_for(g, limit, [&] { return done(events); });
    }
};

class RecordingInput final : public rdp::InputHandler {
public:
    explicit RecordingInput(std::shared_ptr<InputLog> log) : log_(std::move(log)) {}
    void keyboard(const rdp::KeyboardEvent& e) override { add(e); }
    void mouse(const rdp::MouseEvent& e) override { add(e); }

private:
    template <class E> void add(const E& e) {
        {
            std::lock_guard g(log_->lock);
            log_->events.emplace_back(e);
        }
        log_->changed.notify_all();
    }
    std::shared_ptr<InputLog> log_;
};

struct CheckLog {
    std::mutex lock;
    std::vector<rdp::Credentials> seen;
    // When set, the check never answers (until cancelled).
    bool hang = false;
    bool backend_error = false;
    std::condition_variable changed;
};

class FixedCheck final : public rdp::CredentialCheck {
public:
    explicit FixedCheck(std::shared_ptr<CheckLog> log) : log_(std::move(log)) {}
    asio::awaitable<rdp::Result<rdp::CheckOutcome>> check(const rdp::Credentials& c) override {
        bool hang, backend_error;
        {
            std::lock_guard g(log_->lock);
            log_->seen.push_back(c);
            hang = log_->hang;
            backend_error = log_->backend_error;
        }
        log_->changed.notify_all();
        if (hang) {
            // Deliberately deaf to cancellation: the server must not wait.
            asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
            co_await t.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        }
        if (backend_error) {
            co_return qhr::fail("the check broke");
        }
        co_return c.username == "tester" && c.password == "s3cret pass"
            ? rdp::CheckOutcome::accepted
            : rdp::CheckOutcome::refused;
    }

private:
    std::shared_ptr<CheckLog> log_;
};

// The server on 127.0.0.1 at a free port, serving connection after
// connection on a thread of its own; each run's result is kept.
class TestServer {
public:
    // With an input handler of its own, the server hands the viewer's input to
    // it in place of the recording one.
    TestServer(std::uint16_t w = 320, std::uint16_t h = 240,
               std::unique_ptr<rdp::InputHandler> input = nullptr)
        : display_log(std::make_shared<DisplayLog>()), input_log(std::make_shared<InputLog>()),
          check_log(std::make_shared<CheckLog>()), acceptor_(io_) {
        auto tls = qhr::make_tls_config();
        if (!tls) {
            throw std::runtime_error(tls.error().alternate());
        }
        tls_ = std::move(*tls);
        server_ = qhr::build_server(0, tls_, std::make_shared<FixedCheck>(check_log),
                                    std::make_unique<SyntheticDisplay>(w, h, display_log),
                                    input ? std::move(input)
                                          : std::make_unique<RecordingInput>(input_log));
        asio::ip::tcp::endpoint ep(asio::ip::address_v4::loopback(), 0);
        acceptor_.open(ep.protocol());
        acceptor_.bind(ep);
        acceptor_.listen();
        port = acceptor_.local_endpoint().port();
        asio::co_spawn(io_, loop(), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    ~TestServer() {
        io_.stop();
        thread_.join();
    }

    // Waits for the result of the next connection to end.
    std::optional<rdp::Result<void>> next_result(std::chrono::seconds limit = 30s) {
        std::unique_lock g(lock_);
        if (!changed_.wait_for(g, limit, [&] { return !results_.empty(); })) {
            return std::nullopt;
        }
        auto r = std::move(results_.front());
        results_.pop_front();
        return r;
    }

    const qhr::TlsConfig& tls() const { return tls_; }
    asio::io_context& io() { return io_; }

    std::shared_ptr<DisplayLog> display_log;
    std::shared_ptr<InputLog> input_log;
    std::shared_ptr<CheckLog> check_log;
    std::uint16_t port = 0;
    std::optional<std::chrono::steady_clock::time_point> accepted() {
        std::lock_guard g(lock_);
        return accepted_at;
    }
    // Set to make the next connection end by cancellation after a delay.
    std::optional<std::chrono::milliseconds> cancel_after;
    // Ends the connection's race at once, as its delay would (needs cancel_after set).
    void cancel_now() {
        asio::post(io_, [this] {
            if (race_timer_) {
                race_timer_->cancel();
            }
        });
    }

private:
    asio::awaitable<void> loop() {
        for (;;) {
            auto [ec, socket] =
                co_await acceptor_.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
            if (ec) {
                co_return;
            }
            {
                std::lock_guard g(lock_);
                accepted_at = std::chrono::steady_clock::now();
            }
            rdp::Result<void> result;
            if (cancel_after) {
                using namespace asio::experimental::awaitable_operators;
                asio::steady_timer t(io_, *cancel_after);
                race_timer_ = &t;
                auto either =
                    co_await (server_->serve(std::move(socket)) ||
                              t.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
                race_timer_ = nullptr;
                result = either.index() == 0 ? std::get<0>(either)
                                             : rdp::Result<void>(qhr::fail("deadline"));
            } else {
                result = co_await server_->serve(std::move(socket));
            }
            {
                std::lock_guard g(lock_);
                results_.push_back(std::move(result));
            }
            changed_.notify_all();
        }
    }

    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_;
    qhr::TlsConfig tls_;
    std::unique_ptr<rdp::Server> server_;
    std::thread thread_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::deque<rdp::Result<void>> results_;
    std::optional<std::chrono::steady_clock::time_point> accepted_at;
    asio::steady_timer* race_timer_ = nullptr; // the io thread's only
};

// Collects the library's diagnostic events while it is installed.
class EventLog final : public rdp::log::Sink {
public:
    EventLog() { rdp::log::set_sink(this); }
    ~EventLog() override { rdp::log::set_sink(nullptr); }
    void event(std::string_view text, std::span<const rdp::log::Field> fields) override {
        std::string line(text);
        for (const auto& f : fields) {
            line += fmt::format(" {}={}", f.name, f.value);
        }
        std::lock_guard g(lock_);
        lines_.push_back(std::move(line));
    }
    std::vector<std::string> lines() {
        std::lock_guard g(lock_);
        return lines_;
    }
    bool has(std::string_view prefix) {
        for (const auto& l : lines()) {
            if (l.starts_with(prefix)) {
                return true;
            }
        }
        return false;
    }

private:
    std::mutex lock_;
    std::vector<std::string> lines_;
};

// A child process, ended with SIGTERM (then waited for) when dropped.
class Child {
public:
    Child() = default;
    Child(std::vector<std::string> argv, std::vector<std::string> env, int out_fd = -1,
          bool quiet = true) {
        pid_ = fork();
        if (pid_ == 0) {
            for (auto& e : env) {
                putenv(e.data());
            }
            if (quiet) {
                int null = open("/dev/null", O_WRONLY);
                dup2(null, 1);
                dup2(null, 2);
            }
            if (out_fd >= 0) {
                dup2(out_fd, 1);
                dup2(out_fd, 2);
            }
            std::vector<char*> args;
            for (auto& a : argv) {
                args.push_back(a.data());
            }
            args.push_back(nullptr);
            execvp(args[0], args.data());
            _exit(127);
        }
    }
    Child(Child&& o) noexcept : pid_(std::exchange(o.pid_, -1)) {}
    Child& operator=(Child&& o) noexcept {
        stop();
        pid_ = std::exchange(o.pid_, -1);
        return *this;
    }
    ~Child() { stop(); }
    pid_t pid() const { return pid_; }
    // Whether it has ended, and with which status.
    std::optional<int> poll() {
        int status = 0;
        if (pid_ > 0 && waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            exited_ = status;
        }
        return exited_;
    }
    void stop() {
        if (pid_ > 0) {
            qhr::test::end_process(pid_);
            pid_ = -1;
        }
    }

private:
    pid_t pid_ = -1;
    std::optional<int> exited_;
};

// The viewer that signs in with the client PDUs of rdp_client_pdus.hpp, over
// TCP and TLS: its user channel follows the two static channels.
inline constexpr std::uint16_t SCRIPTED_USER = 1003 + 1 + 2;

class ScriptedViewer {
public:
    // A small receive buffer makes a viewer that takes the picture slowly.
    explicit ScriptedViewer(std::uint16_t port, std::optional<int> receive_buffer = std::nullopt)
        : tls_context_(asio::ssl::context::tls_client), tls_(io_, tls_context_) {
        tls_.next_layer().open(asio::ip::tcp::v4());
        if (receive_buffer) {
            tls_.next_layer().set_option(asio::socket_base::receive_buffer_size(*receive_buffer));
        }
        tls_.next_layer().connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port));
    }

    // Negotiation, TLS, MCS and the channels, then the client info.
    void sign_in(const std::u16string& user, const std::u16string& password) {
        asio::write(tls_.next_layer(), asio::buffer(connection_request(rdp::PROTOCOL_SSL)));
        Bytes confirm(19);
        asio::read(tls_.next_layer(), asio::buffer(confirm));
        tls_.set_verify_mode(asio::ssl::verify_none);
        tls_.handshake(asio::ssl::stream_base::client);
        send(connect_initial(client_blocks()));
        read_pdu();
        send(erect_domain());
        send(attach_user());
        read_pdu();
        for (std::uint16_t ch :
             {SCRIPTED_USER, rdp::IO_CHANNEL_ID, std::uint16_t(1004), std::uint16_t(1005)}) {
            send(channel_join(SCRIPTED_USER, ch));
            read_pdu();
        }
        send(send_data(SCRIPTED_USER, rdp::IO_CHANNEL_ID, client_info(user, password)));
    }

    // Licensing, the capabilities and the finalization, the viewer's PDUs
    // sent without waiting for the server's.
    void finish() {
        confirm();
        for (const Bytes& pdu : finalization()) {
            send(pdu);
        }
        for (int i = 0; i < 4; ++i) {
            read_pdu();
        }
    }

    // Licensing and the capabilities, up to the confirm active; the general
    // capability's extra flags say whether the viewer takes fast-path output.
    void confirm(std::uint16_t extra_flags = 0x0401) {
        read_pdu(); // licensing
        read_pdu(); // demand active
        send(send_data(SCRIPTED_USER, rdp::IO_CHANNEL_ID,
                       confirm_active(SCRIPTED_USER, 0xFFFF, extra_flags)));
    }

    // The viewer's finalization PDUs: synchronize, cooperate, request
    // control, font list.
    static std::vector<Bytes> finalization() {
        return {send_data(SCRIPTED_USER, rdp::IO_CHANNEL_ID, synchronize_pdu(SCRIPTED_USER)),
                send_data(SCRIPTED_USER, rdp::IO_CHANNEL_ID,
                          control_pdu(SCRIPTED_USER, rdp::CTRLACTION_COOPERATE)),
                send_data(SCRIPTED_USER, rdp::IO_CHANNEL_ID,
                          control_pdu(SCRIPTED_USER, rdp::CTRLACTION_REQUEST_CONTROL)),
                send_data(SCRIPTED_USER, rdp::IO_CHANNEL_ID, font_list_pdu(SCRIPTED_USER))};
    }

    // The next PDU as server_data_pdu names it; "the end" at the end.
    std::string read_data_pdu() {
        auto pdu = read_pdu();
        return pdu ? server_data_pdu(*pdu) : "the end";
    }

    // Each send is one TLS record.
    void send(const Bytes& pdu) { asio::write(tls_, asio::buffer(pdu)); }
    // Sends without waiting for the host; false once the connection is gone.
    bool try_send(const Bytes& pdu) {
        std::error_code ec;
        asio::write(tls_, asio::buffer(pdu), ec);
        return !ec;
    }
    // Drops the connection without a TLS close notification.
    void drop() {
        std::error_code ec;
        tls_.next_layer().close(ec);
    }

    // One PDU, slow-path or fast-path; nothing at the end of the stream.
    std::optional<Bytes> read_pdu() {
        Bytes pdu(4);
        std::error_code ec;
        asio::read(tls_, asio::buffer(pdu.data(), 2), ec);
        if (ec) {
            return std::nullopt;
        }
        std::size_t length;
        if (pdu[0] == 0x03) {
            asio::read(tls_, asio::buffer(pdu.data() + 2, 2), ec);
            length = (pdu[2] << 8) | pdu[3];
        } else {
            length = pdu[1];
            if (length & 0x80) {
                asio::read(tls_, asio::buffer(pdu.data() + 2, 1), ec);
                length = ((length & 0x7F) << 8) | pdu[2];
            }
        }
        const std::size_t have = pdu[0] == 0x03 ? 4 : ((pdu[1] & 0x80) ? 3 : 2);
        pdu.resize(length);
        asio::read(tls_, asio::buffer(pdu.data() + have, length - have), ec);
        if (ec) {
            return std::nullopt;
        }
        return pdu;
    }

    // Whether the server closed the connection within `limit`.
    // The bytes still on their way are read and dropped, without a pause
    // while they come.
    bool closed_within(std::chrono::milliseconds limit) {
        const auto start = std::chrono::steady_clock::now();
        Bytes b(65536);
        tls_.next_layer().non_blocking(true);
        while (std::chrono::steady_clock::now() - start < limit) {
            std::error_code ec;
            tls_.next_layer().read_some(asio::buffer(b), ec);
            if (ec == asio::error::would_block) {
                std::this_thread::sleep_for(5ms);
            } else if (ec) {
                return true;
            }
        }
        return false;
    }

private:
    asio::io_context io_;
    asio::ssl::context tls_context_;
    asio::ssl::stream<asio::ip::tcp::socket> tls_;
};

// An Xvfb screen of its own, its number chosen by Xvfb, named but not made
// the process's DISPLAY.
class XScreen {
public:
    explicit XScreen(int width = 1024, int height = 768)
        : xvfb_(fmt::format("{}x{}x24", width, height), false), name(xvfb_.display()) {
        if (name.empty()) {
            throw std::runtime_error("Xvfb gave no display");
        }
    }

private:
    qhr::test::Xvfb xvfb_;

public:
    const std::string name;
};

// The viewer's picture: the pixels of the top-level window of the desktop's
// size on the screen, 0x00RRGGBB.
inline std::optional<std::vector<std::uint32_t>>
grab_viewer(const std::string& screen, int w, int h, unsigned long* window_out = nullptr) {
    Display* d = XOpenDisplay(screen.c_str());
    if (!d) {
        return std::nullopt;
    }
    // The viewer may unmap or drop its window between the listing and the
    // read; Xlib's own handler would end the test process on that error.
    XErrorHandler previous = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    std::optional<std::vector<std::uint32_t>> out;
    Window root = DefaultRootWindow(d), parent, *children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(d, root, &root, &parent, &children, &count)) {
        for (unsigned int i = 0; i < count && !out; ++i) {
            XWindowAttributes a;
            if (XGetWindowAttributes(d, children[i], &a) && a.map_state == IsViewable &&
                a.width == w && a.height == h) {
                if (XImage* img = XGetImage(d, children[i], 0, 0, w, h, AllPlanes, ZPixmap)) {
                    std::vector<std::uint32_t> px(static_cast<std::size_t>(w) * h);
                    for (int y = 0; y < h; ++y) {
                        for (int x = 0; x < w; ++x) {
                            px[static_cast<std::size_t>(y) * w + x] =
                                XGetPixel(img, x, y) & 0xFFFFFF;
                        }
                    }
                    XDestroyImage(img);
                    out = std::move(px);
                    if (window_out) {
                        *window_out = children[i];
                    }
                }
            }
        }
        XFree(children);
    }
    XCloseDisplay(d);
    XSetErrorHandler(previous);
    return out;
}

inline std::size_t differing_pixels(const std::vector<std::uint32_t>& shown, const Picture& pic) {
    std::size_t n = 0;
    for (int y = 0; y < pic.height; ++y) {
        for (int x = 0; x < pic.width; ++x) {
            n += shown[static_cast<std::size_t>(y) * pic.width + x] != pic.at(x, y);
        }
    }
    return n;
}

inline Child start_viewer(const XScreen& screen, std::uint16_t port, const std::string& user,
                          const std::string& password, std::vector<std::string> extra = {},
                          int out_fd = -1) {
    std::vector<std::string> argv{"xfreerdp",   fmt::format("/v:127.0.0.1:{}", port),
                                  "/u:" + user, "/p:" + password,
                                  "/sec:tls",   "/cert:ignore"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return Child(argv, {"DISPLAY=" + screen.name, "HOME=/tmp"}, out_fd, out_fd < 0);
}

} // namespace rdp_test
