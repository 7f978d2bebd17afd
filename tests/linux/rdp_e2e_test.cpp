// The server against a real viewer: xfreerdp on an Xvfb screen of its own.
#include <gtest/gtest.h>

#include "linux/rdp_harness.hpp"

namespace {

using namespace rdp_test;

constexpr std::uint16_t W = 320;
constexpr std::uint16_t H = 240;

// Waits until the viewer's window shows `expected`; gives the time from the
// server's accept to the first picture of the desktop (its corner, which no
// later update touches).
struct Shown {
    bool whole = false;
    std::size_t differing = 0;
    std::optional<std::chrono::milliseconds> first_picture;
    unsigned long window = 0;
};

Shown wait_for_picture(TestServer& server, const XScreen& screen, const Picture& expected) {
    Shown s;
    const Picture base = base_picture(W, H);
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < 40s) {
        if (auto px = grab_viewer(screen.name, W, H, &s.window)) {
            if (!s.first_picture) {
                bool corner = true;
                for (int y = H - 40; y < H && corner; ++y) {
                    for (int x = W - 80; x < W && corner; ++x) {
                        corner = (*px)[static_cast<std::size_t>(y) * W + x] == base.at(x, y);
                    }
                }
                if (corner) {
                    if (auto accepted = server.accepted()) {
                        s.first_picture = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - *accepted);
                    }
                }
            }
            s.differing = differing_pixels(*px, expected);
            if (s.differing == 0) {
                s.whole = true;
                return s;
            }
        }
        std::this_thread::sleep_for(20ms);
    }
    return s;
}

// Both codecs show up in one picture: planar where it makes tiles smaller,
// uncompressed for the noise patch.
TEST(RdpEndToEnd, RightPasswordShowsThePicturePixelForPixel) {
    EventLog events;
    TestServer server(W, H);
    XScreen screen;
    Child viewer = start_viewer(screen, server.port, "tester", "s3cret pass");
    const Shown shown = wait_for_picture(server, screen, SyntheticUpdates::final_picture(W, H));
    EXPECT_TRUE(shown.whole) << shown.differing << " pixels differ";
    EXPECT_TRUE(events.has("Session output codec=planar path=fast"));
    bool planar = false, uncompressed = false;
    for (const auto& line : events.lines()) {
        if (line.starts_with("Send bitmap update")) {
            planar = planar || line.find(" planar_tiles=0") == std::string::npos;
            uncompressed = uncompressed || line.find(" uncompressed_tiles=0") == std::string::npos;
        }
    }
    EXPECT_TRUE(planar && uncompressed);
    if (shown.first_picture) {
        std::printf("first picture %lld ms after the TCP accept\n",
                    static_cast<long long>(shown.first_picture->count()));
        RecordProperty("first_picture_ms", static_cast<int>(shown.first_picture->count()));
    }
    {
        std::lock_guard g(server.check_log->lock);
        ASSERT_EQ(server.check_log->seen.size(), 1u);
        EXPECT_EQ(server.check_log->seen[0].username, "tester");
        EXPECT_EQ(server.check_log->seen[0].password, "s3cret pass");
    }
    std::lock_guard g(server.display_log->lock);
    EXPECT_EQ(server.display_log->updates_calls, 1);
}

TEST(RdpEndToEnd, WrongPasswordIsRefused) {
    EventLog events;
    TestServer server(W, H);
    XScreen screen;
    Child viewer = start_viewer(screen, server.port, "tester", "wrong");
    auto result = server.next_result();
    ASSERT_TRUE(result);
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error().message(), "credential validation rejected");
    EXPECT_FALSE(events.has("Send bitmap update"));
    // The viewer is told why (the server denied the connection) and gives up
    // with a failure of its own.
    std::optional<int> status;
    for (int i = 0; i < 500 && !status; ++i) {
        status = viewer.poll();
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status));
    EXPECT_NE(WEXITSTATUS(*status), 0);
    std::lock_guard g(server.display_log->lock);
    EXPECT_EQ(server.display_log->updates_calls, 0);
}

struct SecurityCase {
    const char* name;
    const char* option;
    const char* error;
};

class NoTls : public ::testing::TestWithParam<SecurityCase> {};

// A viewer that cannot use TLS security is not served: no sign-in, no display.
TEST_P(NoTls, ViewerIsNotServed) {
    TestServer server(W, H);
    XScreen screen;
    Child viewer(std::vector<std::string>{"xfreerdp", fmt::format("/v:127.0.0.1:{}", server.port),
                                          "/u:tester", "/p:s3cret pass", GetParam().option,
                                          "/cert:ignore"},
                 {"DISPLAY=" + screen.name, "HOME=/tmp"});
    auto result = server.next_result();
    ASSERT_TRUE(result);
    ASSERT_FALSE(*result);
    EXPECT_NE(result->error().alternate().find(GetParam().error), std::string::npos)
        << result->error().alternate();
    std::lock_guard g(server.check_log->lock);
    EXPECT_TRUE(server.check_log->seen.empty());
}

INSTANTIATE_TEST_SUITE_P(Security, NoTls,
                         ::testing::Values(SecurityCase{"standard_rdp", "/sec:rdp",
                                                        "standard RDP security only"}),
                         [](const auto& info) { return std::string(info.param.name); });

struct ViewerCase {
    const char* name;
    std::vector<std::string> options;
    const char* path;
};

class ViewerInput : public ::testing::TestWithParam<ViewerCase> {};

TEST_P(ViewerInput, KeysMovesButtonsAndWheelsArriveInOrder) {
    EventLog log;
    TestServer server(W, H);
    XScreen screen;
    Child viewer = start_viewer(screen, server.port, "tester", "s3cret pass", GetParam().options);
    const Shown shown = wait_for_picture(server, screen, SyntheticUpdates::final_picture(W, H));
    ASSERT_TRUE(shown.whole) << shown.differing << " pixels differ; window " << shown.window;
    std::size_t before;
    {
        std::lock_guard g(server.input_log->lock);
        before = server.input_log->events.size();
    }
    const std::string cmd = fmt::format(
        "DISPLAY={} timeout 30 xdotool mousemove --window {} 17 33 click 1 click 3 click 2 "
        "click 8 click 9 click 4 click 5 click 6 click 7 key a key Right",
        screen.name, shown.window);
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    const std::vector<std::string> expected{
        "move 17 33",    "left down",   "left up",           "right down",     "right up",
        "middle down",   "middle up",   "x1 down",           "x1 up",          "x2 down",
        "x2 up",         "wheel 120",   "wheel -120",        "wheels -120 0",  "wheels 120 0",
        "key down 0x1e", "key up 0x1e", "key down 0x4d ext", "key up 0x4d ext"};
    std::vector<std::string> got;
    server.input_log->wait_for([&](const auto& events) {
        got.clear();
        for (std::size_t i = before; i < events.size(); ++i) {
            got.push_back(describe(events[i]));
        }
        return got.size() >= expected.size();
    });
    EXPECT_EQ(got, expected);
    EXPECT_TRUE(log.has(GetParam().path));
}

INSTANTIATE_TEST_SUITE_P(
    Paths, ViewerInput,
    ::testing::Values(ViewerCase{"fast_path", {}, "Session PDU path=fast"},
                      ViewerCase{"slow_path", {"-fast-path"}, "Session PDU path=slow"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
