// The host as service mode builds it (the accept loop, the RDP server, the X
// capture and injection on an Xvfb screen, a new secret after each sign-in)
// against scripted viewers that sign in and then misbehave: each ends its own
// connection, with its line, and the next viewer is served. And the memory
// the host holds over many connections, signed in or cut inside the TLS
// handshake.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "credential.hpp"
#include "frames.hpp"
#include "linux/rdp_harness.hpp"
#include "server.hpp"
#include "windows_capture.hpp"

namespace {

using namespace rdp_test;
using testing::HasSubstr;
using testing::StartsWith;

constexpr std::uint16_t USER = SCRIPTED_USER;
constexpr auto ENDED = "quorssh-host-rdp: a connection ended: ";

class Host {
public:
    Host() : screen_("320x240x24") {
        auto capture = qhr::open_capture();
        if (!capture) {
            throw std::runtime_error(capture.error().alternate());
        }
        const std::uint16_t w = capture->width(), h = capture->height();
        auto first = qhr::new_secret();
        auto tls = qhr::make_tls_config();
        if (!first || !tls) {
            throw std::runtime_error("no secret or no TLS configuration");
        }
        secret_ = std::string(first->view());
        sign_in_ = std::make_shared<qhr::ServiceSignIn>(
            [this](std::string_view next) {
                std::lock_guard g(lock_);
                secret_ = std::string(next);
                return qhr::Result<void>{};
            },
            std::move(*first));
        server_ = qhr::build_server(0, *tls, sign_in_,
                                    std::make_unique<qhr::LocalDisplay>(std::move(*capture)),
                                    std::make_unique<qhr::DirectInput>(w, h, w, h));
        asio::ip::tcp::acceptor listener(*io_);
        const asio::ip::tcp::endpoint any(asio::ip::address_v4::loopback(), 0);
        listener.open(any.protocol());
        listener.bind(any);
        listener.listen();
        port = listener.local_endpoint().port();
        qhr::AcceptLoopSettings settings;
        settings.write_line = [this](std::string_view line) {
            {
                std::lock_guard g(lock_);
                lines_.emplace_back(line);
            }
            changed_.notify_all();
        };
        asio::co_spawn(*io_,
                       qhr::serve_viewers(
                           nullptr, qhr::admit_all, std::move(listener),
                           [this](asio::ip::tcp::socket s) { return server_->serve(std::move(s)); },
                           sign_in_->accepted_sign_ins, settings),
                       asio::detached);
        thread_ = std::thread([this] { io_->run(); });
    }
    ~Host() {
        io_->stop();
        thread_.join();
        // The connections' frames go with the runtime, and with them their
        // streams; each pump sees its stream closed at its next empty capture
        // (at most 100 ms) and lets go of the X connection before the screen
        // goes.
        server_.reset();
        io_.reset();
        std::this_thread::sleep_for(500ms);
    }

    std::u16string secret() {
        std::lock_guard g(lock_);
        return std::u16string(secret_.begin(), secret_.end());
    }
    std::size_t line_count() {
        std::lock_guard g(lock_);
        return lines_.size();
    }
    // Line number `index`, once it is written.
    std::optional<std::string> line(std::size_t index, std::chrono::milliseconds limit = 10s) {
        std::unique_lock g(lock_);
        if (!changed_.wait_for(g, limit, [&] { return lines_.size() > index; })) {
            return std::nullopt;
        }
        return lines_[index];
    }

    std::uint16_t port = 0;

private:
    qhr::test::Xvfb screen_;
    std::optional<asio::io_context> io_{std::in_place};
    std::shared_ptr<qhr::ServiceSignIn> sign_in_;
    std::unique_ptr<rdp::Server> server_;
    std::thread thread_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::string secret_;
    std::vector<std::string> lines_;
};

// Signed in and through the sequence, with the first picture taken.
std::unique_ptr<ScriptedViewer> signed_in(Host& host) {
    auto viewer = std::make_unique<ScriptedViewer>(host.port);
    viewer->sign_in(u"lorvine", host.secret());
    viewer->finish();
    if (!viewer->read_pdu()) {
        return nullptr;
    }
    return viewer;
}

Bytes session_data(std::uint8_t type2, const Bytes& payload) {
    return send_data(USER, rdp::IO_CHANNEL_ID, share_data(USER, type2, payload));
}

// A fast-path input PDU of these events, the count in a byte of its own and
// the length in its two-byte form.
Bytes fast_path(std::uint8_t count, const Bytes& events) {
    Bytes pdu{0x00, 0, 0, count};
    rdp::put_bytes(pdu, events);
    rdp::set_u16be(pdu, 1, static_cast<std::uint16_t>(0x8000 | pdu.size()));
    return pdu;
}

Bytes slow_path(std::uint16_t count, const Bytes& events) {
    Bytes payload;
    rdp::put_u16le(payload, count);
    rdp::put_u16le(payload, 0);
    rdp::put_bytes(payload, events);
    return session_data(rdp::PDUTYPE2_INPUT, payload);
}

// The largest TPKT: a send data request that says 16383 bytes and carries
// 65520.
Bytes oversized_send_data() {
    Bytes p = hex("64 00 05 03 eb 70 bf ff");
    p.resize(65535 - 7, 0xAB);
    return x224_data(p);
}

// One of each event, every field at its most.
const Bytes EVERY_FAST_PATH_EVENT =
    fast_path(8, hex("1f ff"                // scan code, every flag
                     "20 ff ff ff ff ff ff" // pointer: every flag
                     "20 00 08 ff ff ff ff" // pointer: a move to 65535, 65535
                     "40 ff ff ff ff ff ff" // extended pointer
                     "7f"                   // synchronize, every flag
                     "81 ff ff"             // Unicode up, U+FFFF
                     "a0 ff ff 00 80 ff 7f" // relative: every flag, -32768, 32767
                     "c0 ff ff ff ff"));    // quality-of-experience timestamp
const Bytes EVERY_SLOW_PATH_EVENT =
    slow_path(6, hex("ff ff ff ff 00 00 ff ff ff ff ff ff"    // synchronize
                     "ff ff ff ff 04 00 ff ff ff 00 ff ff"    // scan code 255, every flag
                     "ff ff ff ff 05 00 ff ff ff ff ff ff"    // Unicode U+FFFF
                     "ff ff ff ff 01 80 00 f8 ff ff ff ff"    // a move and every button
                     "ff ff ff ff 02 80 ff ff ff ff ff ff"    // extended buttons
                     "ff ff ff ff 04 80 ff ff 00 80 ff 7f")); // relative

// What ends a session for certain: no PDU starts with it.
const Bytes NO_PDU{0x01};
constexpr auto NO_PDU_LINE = "no PDU starts with the byte 0x01";

struct Case {
    const char* what;
    std::vector<Bytes> pdus;
    // Part of the connection's line; none for an end the viewer asked for.
    const char* line;
    bool drop = false; // the viewer leaves after its PDUs
};

const Case CASES[] = {
    {"no X.224 data TPDU", {tpkt({0x02, 0xF0, 0x00, 0x64})}, "not an X.224 data TPDU"},
    {"a TPKT length shorter than any PDU", {hex("03 00 00 02")}, "TPKT length 2 is too short"},
    {"a byte no PDU starts with", {NO_PDU}, NO_PDU_LINE},
    {"truncated: the viewer leaves inside a PDU",
     {hex("03 00 00 40 02 f0 80 64 00")},
     "not enough bytes",
     true},
    {"oversized: the largest TPKT, its lengths at odds",
     {oversized_send_data()},
     "send data request of 16383 bytes carries 65520"},
    {"oversized: the largest fast-path PDU of unknown events",
     {fast_path(255, Bytes(32763, 0xE0))},
     "unknown fast-path input event 7"},
    {"out of order: an erect domain request in the session",
     {erect_domain()},
     "unexpected MCS PDU in the session"},
    {"out of order: a second connect initial",
     {connect_initial(client_blocks())},
     "unexpected MCS PDU type 31"},
    {"a share control header longer than its PDU",
     {send_data(USER, rdp::IO_CHANNEL_ID, hex("40 00 17 00 06 10"))},
     "share control length 64 for 6 bytes"},
    {"fast-path: a length shorter than its events", {hex("04 03 00")}, "truncated PDU"},
    {"fast-path: a length shorter than its header",
     {hex("04 80 02")},
     "fast-path length 2 is too short"},
    {"fast-path: a length past what comes", {hex("04 80 ff 00 1e")}, "not enough bytes", true},
    {"fast-path: bytes after the events",
     {hex("04 06 00 1e aa bb")},
     "bytes after the fast-path input events"},
    {"fast-path: more events than bytes", {hex("3c 04 00 1e")}, "truncated PDU"},
    {"slow-path: a scan code above 255",
     {slow_path(1, hex("00 00 00 00 04 00 00 00 00 01 00 00"))},
     "scan code 256 out of range"},
    {"slow-path: an event type there is not",
     {slow_path(1, hex("00 00 00 00 09 00 00 00 00 00 00 00"))},
     "unknown input event type 0x0009"},
    {"slow-path: more events than bytes",
     {slow_path(1000, hex("00 00 00 00 04 00"))},
     "1000 input events in 6 bytes"},
    // Taken, and the session goes on to the PDU after them.
    {"every fast-path event with out-of-range values",
     {EVERY_FAST_PATH_EVENT, NO_PDU},
     NO_PDU_LINE},
    {"every slow-path event with out-of-range values",
     {EVERY_SLOW_PATH_EVENT, NO_PDU},
     NO_PDU_LINE},
    {"a refresh rect of the whole 65535 x 65535 plane",
     {session_data(rdp::PDUTYPE2_REFRESH_RECT, hex("01 00 00 00 00 00 00 00 ff ff ff ff")),
      session_data(rdp::PDUTYPE2_REFRESH_RECT, hex("ff 00 00 00")), NO_PDU},
     NO_PDU_LINE},
    {"a suppress output with a bad rectangle",
     {session_data(rdp::PDUTYPE2_SUPPRESS_OUTPUT, hex("01 00 00 00 ff ff ff ff 00 00 00 00")),
      session_data(rdp::PDUTYPE2_SUPPRESS_OUTPUT, hex("01 00")), NO_PDU},
     NO_PDU_LINE},
    // The viewer's own end: no line, and what follows is never read.
    {"bytes after a disconnect request", {hex("03 00 00 09 02 f0 80 21 80 01 02 03")}, nullptr},
    {"bytes after a shutdown request",
     {session_data(rdp::PDUTYPE2_SHUTDOWN_REQUEST, {}), NO_PDU, hex("04 80 02")},
     nullptr},
};

TEST(HostileViewers, EachEndsItsOwnConnectionAndTheNextIsServed) {
    Host host;
    for (const Case& c : CASES) {
        SCOPED_TRACE(c.what);
        const std::size_t lines = host.line_count();
        auto viewer = signed_in(host);
        ASSERT_TRUE(viewer) << "not served";
        for (const Bytes& pdu : c.pdus) {
            if (!viewer->try_send(pdu)) {
                break;
            }
        }
        if (c.drop) {
            viewer->drop();
        } else {
            EXPECT_TRUE(viewer->closed_within(10000ms));
        }
        if (c.line) {
            auto line = host.line(lines);
            ASSERT_TRUE(line) << "no line";
            EXPECT_THAT(*line, StartsWith(ENDED));
            EXPECT_THAT(*line, HasSubstr(c.line));
        } else {
            // The next line, if any, is the next viewer's.
            EXPECT_FALSE(host.line(lines, 500ms));
        }
    }
    // And one that behaves, after all of them.
    auto viewer = signed_in(host);
    ASSERT_TRUE(viewer);
    viewer->send(session_data(rdp::PDUTYPE2_SHUTDOWN_REQUEST, {}));
    EXPECT_TRUE(viewer->closed_within(10000ms));
}

// Resident and peak memory of this process, in KiB.
std::pair<long, long> memory_kib() {
    std::ifstream status("/proc/self/status");
    std::string key;
    long rss = 0, peak = 0;
    while (status >> key) {
        if (key == "VmRSS:") {
            status >> rss;
        } else if (key == "VmHWM:") {
            status >> peak;
        }
    }
    return {rss, peak};
}

// A connection that asks for TLS and leaves inside the handshake.
void cut_handshake(std::uint16_t port) {
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect({asio::ip::address_v4::loopback(), port});
    asio::write(socket, asio::buffer(connection_request(rdp::PROTOCOL_SSL)));
    Bytes confirm(19);
    asio::read(socket, asio::buffer(confirm));
    // The start of a TLS 1.2 ClientHello's record, and no more.
    asio::write(socket, asio::buffer(hex("16 03 01 02 00 01 00 01 fc 03 03")));
}

// Kept short in CI; QHR_HOSTILE_CONNECTIONS=1000 for the measured figures.
TEST(HostileViewers, MemoryStaysBoundedOverManyConnections) {
    const char* count_text = std::getenv("QHR_HOSTILE_CONNECTIONS");
    const int count = count_text ? std::atoi(count_text) : 40;
    Host host;
    auto measure = [&](const char* what, const std::function<void()>& connect) {
        for (int i = 0; i < 10; ++i) {
            connect();
        }
        const auto [warm_rss, warm_peak] = memory_kib();
        for (int i = 10; i < count; ++i) {
            connect();
        }
        const auto [rss, peak] = memory_kib();
        std::printf("%s: %d connections; resident %ld KiB after 10, %ld KiB after %d; peak %ld "
                    "KiB after 10, %ld KiB after %d\n",
                    what, count, warm_rss, rss, count, warm_peak, peak, count);
#if !defined(__SANITIZE_ADDRESS__)
        // AddressSanitizer keeps what is freed in quarantine, so only a plain
        // build's figures say what the host holds.
        EXPECT_LT(rss - warm_rss, 32 * 1024) << what;
        EXPECT_LT(peak - warm_peak, 32 * 1024) << what;
#endif
    };
    measure("signed in, drew and dropped", [&] {
        const std::size_t lines = host.line_count();
        auto viewer = signed_in(host);
        ASSERT_TRUE(viewer);
        viewer->drop();
        ASSERT_TRUE(host.line(lines));
    });
    measure("cut inside the TLS handshake", [&] {
        const std::size_t lines = host.line_count();
        cut_handshake(host.port);
        auto line = host.line(lines);
        ASSERT_TRUE(line);
        EXPECT_THAT(*line, HasSubstr("the TLS handshake"));
    });
}

} // namespace
