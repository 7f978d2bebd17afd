// The program in direct mode against real viewers: the host serves an Xvfb
// screen of its own, xfreerdp shows it on another.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <asio/ssl.hpp>

#include "linux/host_run.hpp"
#include "linux/rdp_harness.hpp"
#include "rdp_client_pdus.hpp"

extern char** environ;

namespace {

using namespace rdp_test;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int W = 640;
constexpr int H = 400;
constexpr auto ended_prefix = "quorssh-host-rdp: a connection ended: ";

using qhr::test::eventually;
using qhr::test::pointer_on;

std::string run(const std::string& display, const std::string& command) {
    return qhr::test::run_on(display, command);
}

std::uint16_t free_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

// The host in direct mode on `display`, in a working directory of its own
// (also its HOME and TMPDIR), its standard error read line by line.
class Host {
public:
    explicit Host(const std::string& display) {
        char pattern[] = "/tmp/qhr-direct-XXXXXX";
        dir = mkdtemp(pattern);
        // A port taken meanwhile by a parallel test: try another.
        for (int attempt = 0; attempt < 5 && secret.empty(); ++attempt) {
            port = free_port();
            std::vector<std::string> env{"DISPLAY=" + display, "HOME=" + dir.string(),
                                         "TMPDIR=" + dir.string()};
            for (char** e = environ; *e; ++e) {
                std::string_view v(*e);
                if (!v.starts_with("DISPLAY=") && !v.starts_with("HOME=") &&
                    !v.starts_with("TMPDIR=")) {
                    env.emplace_back(v);
                }
            }
            run_.emplace(QHR_HOST_PROGRAM, std::vector<std::string>{std::to_string(port)}, env,
                         dir);
            if (auto line = run_->wait_prefix("quorssh-host-rdp: one-time secret ", 60s)) {
                secret = line->substr(line->rfind(' ') + 1);
            } else {
                run_.reset();
            }
        }
    }
    ~Host() {
        run_.reset();
        fs::remove_all(dir);
    }

    std::size_t line_count() { return run_->line_count(); }
    std::vector<std::string> lines() { return run_->lines(); }
    // The next line that ends a connection, after index `from`.
    std::optional<std::string> next_end(std::size_t from, std::chrono::milliseconds limit = 60s) {
        return run_->wait_line(
            [](const std::string& l) {
                return l.starts_with(ended_prefix) ||
                       l.starts_with("quorssh-host-rdp: a connection that did not sign in");
            },
            limit, from);
    }
    std::string stdout_text() { return run_->stdout_text(); }

    fs::path dir;
    std::uint16_t port = 0;
    std::string secret;

private:
    std::optional<qhr::test::HostRun> run_;
};

long screen_difference(const std::string& served, const std::string& viewer, const fs::path& dir) {
    return qhr::test::screen_difference(served, viewer, W, H, dir);
}

bool viewer_shows(const std::string& served, const XScreen& viewer, const fs::path& dir,
                  std::chrono::milliseconds limit = 60s) {
    return eventually([&] { return screen_difference(served, viewer.name, dir) == 0; }, limit);
}

// A plain TCP connection to the host.
struct Tcp {
    explicit Tcp(std::uint16_t port) {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        connected = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~Tcp() { close(fd); }
    void send_all(std::span<const std::uint8_t> bytes) const {
        ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }
    // Reads (and drops) until the host closes; false on the time limit.
    bool wait_closed(std::chrono::milliseconds limit) const {
        const auto until = Clock::now() + limit;
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
            pollfd p{fd, POLLIN, 0};
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) != 1) {
                return false;
            }
            char buf[512];
            if (recv(fd, buf, sizeof buf, 0) <= 0) {
                return true;
            }
        }
    }
    int fd;
    bool connected;
};

// The secret shows up in the one line that publishes it and nowhere else the
// host wrote: not in other lines, not on standard output, not in any file;
// and the host wrote no lines but its own.
void expect_secret_only_published_and_own_lines(Host& host) {
    int published = 0;
    for (const auto& line : host.lines()) {
        if (line.find(host.secret) != std::string::npos) {
            EXPECT_EQ(line, "quorssh-host-rdp: one-time secret " + host.secret);
            ++published;
        }
    }
    EXPECT_EQ(published, 1);
    EXPECT_EQ(host.stdout_text().find(host.secret), std::string::npos);
    // Nothing else was written either (a sanitizer's report among them).
    for (const auto& line : host.lines()) {
        EXPECT_TRUE(line.starts_with("quorssh-host-rdp: serving ") ||
                    line.starts_with("quorssh-host-rdp: one-time secret ") ||
                    line.starts_with(ended_prefix) ||
                    line == "quorssh-host-rdp: a connection that did not sign in within 15s was "
                            "closed")
            << line;
    }
    EXPECT_EQ(host.stdout_text(), "");
    for (const auto& entry : fs::recursive_directory_iterator(host.dir)) {
        if (entry.is_regular_file() && entry.path().extension() != ".png") {
            std::ifstream f(entry.path(), std::ios::binary);
            const std::string text{std::istreambuf_iterator<char>(f), {}};
            EXPECT_EQ(text.find(host.secret), std::string::npos) << entry.path();
        }
    }
}

TEST(DirectEndToEnd, SecretSignsInOnceShowsTheScreenAndCarriesInput) {
    XScreen served(W, H);
    XScreen viewer_screen;
    Host host(served.name);
    ASSERT_FALSE(host.secret.empty()) << "the host did not publish its secret";
    const std::regex serving(
        fmt::format("quorssh-host-rdp: serving {}x{} on 127\\.0\\.0\\.1:{}, certificate SHA-256 "
                    "[0-9a-f]{{64}}",
                    W, H, host.port));
    EXPECT_TRUE(std::regex_match(host.lines().at(0), serving)) << host.lines().at(0);
    EXPECT_TRUE(std::regex_match(host.secret, std::regex("[0-9a-f]{64}")));

    // An xterm whose shell works in the host's directory, on a patterned root.
    run(served.name, "xsetroot -mod 7 5 -fg '#3070a0' -bg '#e0d040'");
    Child xterm({"xterm", "-geometry", "60x10+30+30", "-e", "sh", "-c",
                 "cd " + host.dir.string() + " && exec sh"},
                {"DISPLAY=" + served.name});

    Child viewer = start_viewer(viewer_screen, host.port, "lorvine", host.secret);
    EXPECT_TRUE(viewer_shows(served.name, viewer_screen, host.dir))
        << screen_difference(served.name, viewer_screen.name, host.dir) << " pixels differ";

    // The pointer moved over the viewer's window lands at the same place.
    for (const auto& [x, y] : {std::pair{417, 301}, std::pair{120, 80}}) {
        run(viewer_screen.name, fmt::format("xdotool mousemove {} {}", x, y));
        EXPECT_TRUE(eventually(
            [&] {
                return pointer_on(served.name) == std::pair{x, y};
            },
            20s))
            << "pointer not at " << x << "," << y;
    }
    // The pointer now rests on the xterm there, which takes the keys: a
    // command with shifted characters that writes a file.
    run(viewer_screen.name, "xdotool type --delay 30 'echo Typed_Here > typed.txt'");
    run(viewer_screen.name, "xdotool key Return");
    const fs::path typed = host.dir / "typed.txt";
    EXPECT_TRUE(eventually(
        [&] {
            std::ifstream f(typed);
            std::string s;
            return std::getline(f, s) && s == "Typed_Here";
        },
        30s));

    // The viewer goes; the same secret is then refused.
    std::size_t before = host.line_count();
    viewer.stop();
    EXPECT_TRUE(host.next_end(before));
    before = host.line_count();
    Child again = start_viewer(viewer_screen, host.port, "lorvine", host.secret);
    const auto refused = host.next_end(before);
    ASSERT_TRUE(refused);
    EXPECT_TRUE(refused->starts_with(ended_prefix) &&
                refused->ends_with("credential validation rejected"))
        << *refused;
    EXPECT_TRUE(eventually([&] { return again.poll().has_value(); }, 30s));
    EXPECT_GT(screen_difference(served.name, viewer_screen.name, host.dir), 0);

    expect_secret_only_published_and_own_lines(host);
}

// Connections that never sign in end one by one with their lines; the
// viewer after them is served.
TEST(DirectEndToEnd, ConnectionsThatDoNotSignInEndAndTheNextViewerIsServed) {
    XScreen served(W, H);
    XScreen viewer_screen;
    Host host(served.name);
    ASSERT_FALSE(host.secret.empty()) << "the host did not publish its secret";
    run(served.name, "xsetroot -mod 3 9 -fg '#a03070' -bg '#40e0d0'");

    // Sends nothing: closed when the sign-in time is up.
    std::size_t before = host.line_count();
    {
        Tcp silent(host.port);
        ASSERT_TRUE(silent.connected);
        const auto start = Clock::now();
        EXPECT_TRUE(silent.wait_closed(40s));
        const auto took = Clock::now() - start;
        EXPECT_GE(took, 14500ms);
        EXPECT_LE(took, 25s);
        EXPECT_EQ(host.next_end(before), "quorssh-host-rdp: a connection that did not sign in "
                                         "within 15s was closed");
    }

    // Garbage where the connection request belongs.
    before = host.line_count();
    {
        Tcp garbage(host.port);
        const std::string junk = "GET / HTTP/1.1\r\nHost: nowhere\r\n\r\n";
        garbage.send_all({reinterpret_cast<const std::uint8_t*>(junk.data()), junk.size()});
        EXPECT_TRUE(garbage.wait_closed(20s));
        const auto line = host.next_end(before);
        ASSERT_TRUE(line);
        EXPECT_TRUE(line->starts_with(ended_prefix)) << *line;
    }

    // Gone in the middle of the sign-in: the connection request for TLS,
    // the handshake and the MCS connect initial, then the connection dropped.
    before = host.line_count();
    {
        asio::io_context io;
        asio::ssl::context context(asio::ssl::context::tls_client);
        asio::ssl::stream<asio::ip::tcp::socket> tls(io, context);
        tls.next_layer().connect({asio::ip::address_v4::loopback(), host.port});
        asio::write(tls.next_layer(), asio::buffer(connection_request(1)));
        std::array<std::uint8_t, 19> confirm;
        asio::read(tls.next_layer(), asio::buffer(confirm));
        tls.handshake(asio::ssl::stream_base::client);
        asio::write(tls, asio::buffer(connect_initial(client_blocks())));
        std::array<std::uint8_t, 4> header;
        asio::read(tls, asio::buffer(header));
        EXPECT_EQ(header[0], 0x03) << "no answer to the connect initial";
    }
    const auto gone = host.next_end(before);
    ASSERT_TRUE(gone);
    EXPECT_TRUE(gone->starts_with(ended_prefix)) << *gone;

    Child viewer = start_viewer(viewer_screen, host.port, "lorvine", host.secret);
    EXPECT_TRUE(viewer_shows(served.name, viewer_screen, host.dir));

    expect_secret_only_published_and_own_lines(host);
}

// A signed-in viewer that stops reading holds its connection while the screen
// keeps changing: nothing is dropped to catch up and the next viewer waits in
// the backlog. Once the viewer has gone, that next one is served.
TEST(DirectEndToEnd, AViewerThatStopsReadingHoldsItsConnectionUntilItGoes) {
    XScreen served(W, H);
    XScreen viewer_screen;
    Host host(served.name);
    ASSERT_FALSE(host.secret.empty()) << "the host did not publish its secret";
    run(served.name, "xsetroot -solid '#204060'");
    Child viewer = start_viewer(viewer_screen, host.port, "lorvine", host.secret);
    ASSERT_TRUE(viewer_shows(served.name, viewer_screen, host.dir));

    Child painter(
        {"sh", "-c", "while :; do xsetroot -solid '#102030'; xsetroot -solid '#c0b0a0'; done"},
        {"DISPLAY=" + served.name});
    ASSERT_EQ(kill(viewer.pid(), SIGSTOP), 0);
    const std::size_t before = host.line_count();
    Tcp next(host.port);
    ASSERT_TRUE(next.connected);
    const std::string junk = "GET / HTTP/1.1\r\n\r\n";
    next.send_all({reinterpret_cast<const std::uint8_t*>(junk.data()), junk.size()});

    // Held: neither connection ends while the viewer is stopped.
    EXPECT_FALSE(host.next_end(before, 6s));
    EXPECT_FALSE(next.wait_closed(100ms));

    // The viewer goes: its connection ends, then the next one is taken.
    ASSERT_EQ(kill(viewer.pid(), SIGKILL), 0);
    const auto held = host.next_end(before);
    ASSERT_TRUE(held);
    EXPECT_TRUE(held->starts_with(ended_prefix)) << *held;
    const auto lines = host.lines();
    const auto at =
        std::find(lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end(), *held);
    ASSERT_NE(at, lines.end());
    const auto taken = host.next_end(static_cast<std::size_t>(at - lines.begin()) + 1);
    ASSERT_TRUE(taken) << "the next connection was not served";
    EXPECT_TRUE(taken->starts_with(ended_prefix)) << *taken;
    EXPECT_TRUE(next.wait_closed(30s));
    expect_secret_only_published_and_own_lines(host);
}

// The served X server going away ends the signed-in viewer's connection
// with its line; the host goes on, answering on its port.
TEST(DirectEndToEnd, TheScreenGoingAwayEndsTheViewerNotTheHost) {
    qhr::test::Xvfb served(fmt::format("{}x{}x24", W, H), false);
    ASSERT_TRUE(served.ok());
    XScreen viewer_screen;
    Host host(served.display());
    ASSERT_FALSE(host.secret.empty()) << "the host did not publish its secret";
    run(served.display(), "xsetroot -solid '#306040'");
    Child viewer = start_viewer(viewer_screen, host.port, "lorvine", host.secret);
    ASSERT_TRUE(eventually(
        [&] { return screen_difference(served.display(), viewer_screen.name, host.dir) == 0; },
        60s));
    // The injection's connection is open too: the viewer's pointer moved.
    run(viewer_screen.name, "xdotool mousemove 200 100");
    EXPECT_TRUE(eventually(
        [&] {
            return pointer_on(served.display()) == std::pair{200, 100};
        },
        20s));

    std::size_t before = host.line_count();
    served.end();
    EXPECT_EQ(host.next_end(before),
              "quorssh-host-rdp: a connection ended: the display's updates have ended");

    before = host.line_count();
    Tcp later(host.port);
    ASSERT_TRUE(later.connected);
    const std::string junk = "GET / HTTP/1.1\r\n\r\n";
    later.send_all({reinterpret_cast<const std::uint8_t*>(junk.data()), junk.size()});
    EXPECT_TRUE(later.wait_closed(20s));
    const auto answered = host.next_end(before);
    ASSERT_TRUE(answered) << "the host did not answer after its screen went away";
    EXPECT_TRUE(answered->starts_with(ended_prefix)) << *answered;
    // Nothing of Xlib's on standard error.
    expect_secret_only_published_and_own_lines(host);
}

} // namespace
