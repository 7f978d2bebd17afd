// The server's runner against a scripted viewer over TCP and TLS: the
// sign-in outcomes, cancellation at each wait, the session's input and its
// end.
#include <gtest/gtest.h>

#include <asio/ssl.hpp>

#include "linux/host_run.hpp"
#include "linux/rdp_harness.hpp"
#include "linux/x_client.hpp"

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

// A viewer that waits for the server's synchronize and control cooperate
// before it sends its own finalization: the server sends them after the
// confirm active unasked, answers the rest as it comes, and the session's
// first update follows.
TEST(RdpServer, FinalizationWithAViewerThatWaitsForTheServer) {
    using Script = std::function<std::vector<std::string>(ScriptedViewer&)>;
    struct Case {
        const char* what;
        Script script; // gives what the viewer read after the confirm active
    };
    const Case cases[] = {
        {"then each PDU in a record of its own",
         [](ScriptedViewer& v) {
             std::vector<std::string> got{v.read_data_pdu(), v.read_data_pdu()};
             for (const Bytes& pdu : ScriptedViewer::finalization()) {
                 v.send(pdu);
             }
             got.push_back(v.read_data_pdu());
             got.push_back(v.read_data_pdu());
             return got;
         }},
        {"then all four in one TLS record",
         [](ScriptedViewer& v) {
             std::vector<std::string> got{v.read_data_pdu(), v.read_data_pdu()};
             Bytes all;
             for (const Bytes& pdu : ScriptedViewer::finalization()) {
                 rdp::put_bytes(all, pdu);
             }
             v.send(all);
             got.push_back(v.read_data_pdu());
             got.push_back(v.read_data_pdu());
             return got;
         }},
        {"one at a time, each after one of the server's",
         [](ScriptedViewer& v) {
             const auto pdus = ScriptedViewer::finalization();
             std::vector<std::string> got{v.read_data_pdu()};
             v.send(pdus[0]);
             got.push_back(v.read_data_pdu());
             v.send(pdus[1]);
             v.send(pdus[2]);
             got.push_back(v.read_data_pdu());
             v.send(pdus[3]);
             got.push_back(v.read_data_pdu());
             return got;
         }},
    };
    TestServer server;
    // A server that waited for the viewer would end each case here, not hang.
    server.cancel_after = 10s;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EventLog events;
        ScriptedViewer viewer(server.port);
        viewer.sign_in(u"tester", u"s3cret pass");
        viewer.confirm();
        EXPECT_EQ(c.script(viewer),
                  (std::vector<std::string>{"synchronize", "control 4", "control 2", "font map"}));
        auto update = viewer.read_pdu();
        ASSERT_TRUE(update);
        EXPECT_EQ((*update)[0], 0x00); // a fast-path update: the session has begun
        EXPECT_TRUE(events.has("Connection sequence done"));
        viewer.send(hex("03 00 00 09 02 f0 80 21 80")); // the viewer leaves
        auto result = server.next_result();
        ASSERT_TRUE(result);
        EXPECT_TRUE(*result) << result->error().alternate();
    }
}

// A finalization PDU that comes twice ends the connection at once with an
// error that says which.
TEST(RdpServer, AFinalizationPduTwiceEndsTheConnectionWithItsReason) {
    TestServer server;
    ScriptedViewer viewer(server.port);
    viewer.sign_in(u"tester", u"s3cret pass");
    viewer.confirm();
    const auto pdus = ScriptedViewer::finalization();
    viewer.send(pdus[3]);
    viewer.send(pdus[3]);
    EXPECT_TRUE(viewer.closed_within(5000ms));
    auto result = server.next_result(5s);
    ASSERT_TRUE(result);
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error().alternate(),
              "the connection sequence: finalization: a second font list from the viewer");
}

// A viewer without fast-path output gets the whole 1920 x 1080 screen and
// its changes in slow-path updates, each MCS length within PER's two-byte
// form, and shows the picture pixel for pixel. (xfreerdp 2 offers fast-path
// output whatever it is told: neither -fast-path nor
// /tune:FreeRDP_FastPathOutput:false turns it off.)
TEST(RdpServer, SlowPathOutputShowsTheWholeScreen) {
    constexpr std::uint16_t W = 1920, H = 1080;
    TestServer server(W, H);
    server.cancel_after = 30s; // a picture that never completes ends the reads
    EventLog events;
    ScriptedViewer viewer(server.port);
    viewer.sign_in(u"tester", u"s3cret pass");
    viewer.confirm(0x0400); // no compression header, no fast-path output
    for (const Bytes& pdu : ScriptedViewer::finalization()) {
        viewer.send(pdu);
    }
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(viewer.read_pdu());
    }
    const Picture expected = SyntheticUpdates::final_picture(W, H);
    std::vector<std::uint8_t> canvas(std::size_t{W} * H * 4);
    // The pixels of (x, y, w, h) that the viewer shows otherwise.
    auto differing = [&](int x0, int y0, int w, int h) {
        std::size_t n = 0;
        for (int y = y0; y < y0 + h; ++y) {
            for (int x = x0; x < x0 + w; ++x) {
                const std::uint8_t* p = &canvas[(std::size_t{W} * y + x) * 4];
                n += ((std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) | p[0]) !=
                     expected.at(x, y);
            }
        }
        return n;
    };
    // The last change, the square of the fifth step, comes last: the whole
    // screen is compared once that is shown.
    auto done = [&] {
        return differing(125, 60, 40, 40) == 0 && differing(0, 0, W, H) == 0;
    };
    std::size_t pdus = 0, planar = 0, uncompressed = 0, longest = 0;
    while (!done()) {
        auto pdu = viewer.read_pdu();
        ASSERT_TRUE(pdu) << "the connection ended with " << differing(0, 0, W, H)
                         << " pixels differing";
        ASSERT_EQ((*pdu)[0], 0x03) << "a fast-path PDU";
        auto data = strict_send_data_indication(*pdu);
        ASSERT_TRUE(data) << data.error().alternate();
        longest = std::max(longest, data->size());
        auto sc = rdp::decode_share_control(*data);
        ASSERT_TRUE(sc);
        auto sd = rdp::decode_share_data(sc->body);
        ASSERT_TRUE(sd);
        ASSERT_EQ(sd->pdu_type2, rdp::PDUTYPE2_UPDATE);
        auto rects = paint_bitmap_update(sd->payload, W, canvas);
        ASSERT_TRUE(rects) << rects.error().alternate();
        for (const auto& r : *rects) {
            ++(r.planar ? planar : uncompressed);
        }
        ++pdus;
    }
    EXPECT_LE(longest, rdp::MAX_PER_LENGTH);
    EXPECT_GT(planar, 0u);
    EXPECT_GT(uncompressed, 0u); // the noise column
    EXPECT_TRUE(events.has("Session output codec=planar path=slow max_update_size=16365"));
    std::printf("%zu slow-path PDUs, the longest MCS user data %zu bytes\n", pdus, longest);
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

// A Unicode key from the viewer, through the direct-mode input handler into
// an X display: a client there reads its symbol, and afterwards the display's
// key map is what it was.
TEST(RdpServer, AUnicodeKeyArrivesOnTheDisplayAndLeavesItsKeyMap) {
    qhr::test::Xvfb screen("320x240x24"); // the injection's DISPLAY
    ASSERT_TRUE(screen.ok());
    Display* d = XOpenDisplay(screen.display().c_str());
    ASSERT_NE(d, nullptr);
    qhr::test::focused_window(d, 320, 240, KeyPressMask);
    const std::vector<KeySym> before = qhr::test::key_map(d);

    TestServer server(320, 240, std::make_unique<qhr::DirectInput>(320, 240, 320, 240));
    ScriptedViewer viewer(server.port);
    viewer.sign_in(u"tester", u"s3cret pass");
    viewer.finish();
    viewer.send(hex("08 08 80 e9 00 81 e9 00")); // é down and up, on the fast path

    // Read as a client reads keys: the key map fetched when the key is looked up.
    KeySym typed = NoSymbol;
    XEvent e;
    EXPECT_TRUE(qhr::test::eventually(
        [&] {
            while (typed == NoSymbol && XPending(d) > 0) {
                XNextEvent(d, &e);
                if (e.type == MappingNotify) {
                    XRefreshKeyboardMapping(&e.xmapping);
                } else if (e.type == KeyPress) {
                    typed = XLookupKeysym(&e.xkey, 0);
                }
            }
            return typed != NoSymbol;
        },
        20s));
    EXPECT_EQ(typed, XK_eacute);
    EXPECT_TRUE(qhr::test::eventually([&] { return qhr::test::key_map(d) == before; }, 10s))
        << "the spare key kept the symbol";
    XCloseDisplay(d);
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
    // Cancelled by the test once the session is under way, however slow the machine.
    server.cancel_after = 1h;
    ScriptedViewer viewer(server.port);
    viewer.sign_in(u"tester", u"s3cret pass");
    viewer.finish();
    // The first picture, then the moving square; then the stream waits.
    for (int i = 0; i < 6; ++i) {
        ASSERT_TRUE(viewer.read_pdu());
    }
    server.cancel_now();
    EXPECT_TRUE(viewer.closed_within(5000ms));
    auto result = server.next_result(5s);
    ASSERT_TRUE(result);
    EXPECT_FALSE(*result);
    // The stream's last wait ends on its own task, so the stream may go just
    // after the connection's result.
    auto dropped = [&] {
        std::lock_guard g(server.display_log->lock);
        return server.display_log->streams_dropped;
    };
    const auto limit = std::chrono::steady_clock::now() + 5s;
    while (dropped() == 0 && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(dropped(), 1);
}

} // namespace
