// The server's runner against a scripted viewer over TCP and TLS: the
// sign-in outcomes, cancellation at each wait, the session's input and its
// end.
#include <gtest/gtest.h>

#include <asio/ssl.hpp>

#include "linux/rdp_harness.hpp"

namespace {

using namespace rdp_test;
using asio::ip::tcp;

constexpr std::uint16_t USER = SCRIPTED_USER;

// Cancelled at each wait of the sequence, the connection closes at once.
TEST(RdpServer, CancellationClosesTheConnectionAtOnce) {
    struct Case {
        const char* what;
        std::function<void(ScriptedViewer&)> script;
    };
    const Case cases[] = {
        {"a viewer that sends nothing",
         [](ScriptedViewer&) {
         }},
        {"a check that never answers and ignores cancellation",
         [](ScriptedViewer& v) {
             v.sign_in(u"tester", u"s3cret pass");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestServer server;
        server.check_log->hang = true;
        server.cancel_after = 400ms;
        ScriptedViewer viewer(server.port);
        c.script(viewer);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(viewer.closed_within(5000ms));
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
        auto result = server.next_result(5s);
        ASSERT_TRUE(result);
        EXPECT_FALSE(*result);
    }
}

TEST(RdpServer, SignInOutcomes) {
    struct Case {
        const char* what;
        std::u16string password;
        bool backend_error;
        bool source_ended;
        std::vector<std::string> chain;
    };
    const Case cases[] = {
        {"refused", u"wrong", false, false, {"credential validation rejected"}},
        {"the check fails",
         u"s3cret pass",
         true,
         false,
         {"credential validation backend error", "the check broke"}},
        {"the display's source has ended",
         u"s3cret pass",
         false,
         true,
         {"the display's updates", "the screen's source has ended"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestServer server;
        server.check_log->backend_error = c.backend_error;
        server.display_log->fail_updates = c.source_ended;
        ScriptedViewer viewer(server.port);
        viewer.sign_in(u"tester", c.password);
        // Nothing but the reason and the disconnection comes before the end.
        std::vector<std::uint8_t> types;
        while (auto pdu = viewer.read_pdu()) {
            types.push_back((*pdu)[7]);
        }
        auto result = server.next_result();
        ASSERT_TRUE(result);
        ASSERT_FALSE(*result);
        auto chain = result->error().chain();
        EXPECT_EQ(std::vector<std::string>(chain.begin(), chain.end()), c.chain);
        if (c.password == u"wrong") {
            EXPECT_EQ(types, (std::vector<std::uint8_t>{0x68, 0x21})); // set error info, disconnect
        } else {
            EXPECT_TRUE(types.empty());
        }
    }
}

TEST(RdpServer, EventsXfreerdpDoesNotSendArriveInOrder) {
    TestServer server;
    ScriptedViewer viewer(server.port);
    viewer.sign_in(u"tester", u"s3cret pass");
    viewer.finish();
    // Unicode and lock-key synchronize on the fast path; a relative move and
    // both extra buttons on the slow path.
    viewer.send(hex("10 0c 80 41 00 81 41 00 63 80 3d d8"));
    Bytes input;
    rdp::put_u16le(input, 3);
    rdp::put_u16le(input, 0);
    for (const char* e :
         {"00 00 00 00 04 80 00 08 fb ff 07 00", "00 00 00 00 02 80 01 80 00 00 00 00",
          "00 00 00 00 02 80 02 00 00 00 00 00"}) {
        rdp::put_bytes(input, hex(e));
    }
    viewer.send(send_data(USER, rdp::IO_CHANNEL_ID, share_data(USER, rdp::PDUTYPE2_INPUT, input)));
    const std::vector<std::string> expected{
        "unicode down 0x41", "unicode up 0x41", "sync 0x3", "unicode down 0xd83d",
        "relative -5 7",     "x1 down",         "x2 up"};
    std::vector<std::string> got;
    server.input_log->wait_for([&](const auto& events) {
        got.clear();
        for (const auto& e : events) {
            got.push_back(describe(e));
        }
        return got.size() >= expected.size();
    });
    EXPECT_EQ(got, expected);
}

TEST(RdpServer, TheViewersEndAndABrokenPdu) {
    struct Case {
        const char* what;
        Bytes pdu;
        bool ok;
        std::optional<std::uint8_t> last; // the server's last PDU type before it closes
    };
    const Case cases[] = {
        {"shutdown request",
         send_data(USER, rdp::IO_CHANNEL_ID, share_data(USER, rdp::PDUTYPE2_SHUTDOWN_REQUEST, {})),
         true, 0x21},
        {"disconnect provider ultimatum", hex("03 00 00 09 02 f0 80 21 80"), true, std::nullopt},
        {"a garbled PDU", hex("03 00 00 09 02 f0 80 ff ff"), false, std::nullopt},
    };
    TestServer server; // one server for every case: each connection ends alone
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedViewer viewer(server.port);
        viewer.sign_in(u"tester", u"s3cret pass");
        viewer.finish();
        // Refresh rect and suppress output are taken and ignored.
        viewer.send(send_data(USER, rdp::IO_CHANNEL_ID,
                              share_data(USER, rdp::PDUTYPE2_REFRESH_RECT,
                                         hex("01 00 00 00 00 00 00 00 10 00 10 00"))));
        viewer.send(send_data(USER, rdp::IO_CHANNEL_ID,
                              share_data(USER, rdp::PDUTYPE2_SUPPRESS_OUTPUT, hex("00 00 00 00"))));
        viewer.send(c.pdu);
        std::optional<std::uint8_t> last;
        while (auto pdu = viewer.read_pdu()) {
            last = (*pdu)[0] == 0x03 ? (*pdu)[7] : (*pdu)[0];
        }
        if (c.last) {
            EXPECT_EQ(last, c.last);
        }
        auto result = server.next_result();
        ASSERT_TRUE(result);
        EXPECT_EQ(result->has_value(), c.ok)
            << (result->has_value() ? "" : result->error().alternate());
    }
}

// A shutdown that comes while the server is still writing a large picture to a
// slow viewer: the picture goes out whole and the disconnection comes last,
// not a record cut short.
TEST(RdpServer, AShutdownWhileThePictureIsOnItsWayEndsWithTheDisconnection) {
    TestServer server(1600, 1200);
    ScriptedViewer viewer(server.port, 4096);
    viewer.sign_in(u"tester", u"s3cret pass");
    viewer.finish();
    viewer.send(
        send_data(USER, rdp::IO_CHANNEL_ID, share_data(USER, rdp::PDUTYPE2_SHUTDOWN_REQUEST, {})));
    std::optional<std::uint8_t> last;
    std::size_t updates = 0;
    while (auto pdu = viewer.read_pdu()) {
        last = (*pdu)[0] == 0x03 ? (*pdu)[7] : (*pdu)[0];
        updates += (*pdu)[0] != 0x03;
    }
    EXPECT_GT(updates, 0u);
    EXPECT_EQ(last, std::optional<std::uint8_t>(0x21));
    auto result = server.next_result();
    ASSERT_TRUE(result);
    EXPECT_TRUE(*result) << result->error().alternate();
}

TEST(RdpServer, CancellationInTheSessionDropsTheDisplayStream) {
    TestServer server;
    server.cancel_after = 1500ms;
    ScriptedViewer viewer(server.port);
    viewer.sign_in(u"tester", u"s3cret pass");
    viewer.finish();
    // The first picture, then the moving square; then the stream waits.
    for (int i = 0; i < 6; ++i) {
        ASSERT_TRUE(viewer.read_pdu());
    }
    EXPECT_TRUE(viewer.closed_within(5000ms));
    auto result = server.next_result(5s);
    ASSERT_TRUE(result);
    EXPECT_FALSE(*result);
    std::lock_guard g(server.display_log->lock);
    EXPECT_EQ(server.display_log->streams_dropped, 1);
}

} // namespace
