// The server against a real viewer: xfreerdp on an Xvfb screen of its own.
#include <gtest/gtest.h>

#include "linux/rdp_harness.hpp"

#include "rdp/log.hpp"
#include "/tmp/sink.inc"
namespace {

using namespace rdp_test;

TEST(RdpEndToEnd, RightPasswordShowsThePicturePixelForPixel) {
    TestServer server;
    XScreen screen;
    const auto start = std::chrono::steady_clock::now();
    Child viewer = start_viewer(screen, server.port, "tester", "s3cret pass", {"/log-level:debug"}, open("/tmp/xf.log", O_WRONLY | O_CREAT | O_TRUNC, 0600));
    const Picture expected = SyntheticUpdates::final_picture(320, 240);
    std::size_t differing = 0;
    bool shown = false;
    std::optional<std::chrono::steady_clock::duration> first_picture;
    while (std::chrono::steady_clock::now() - start < 30s && !shown) {
        if (auto px = grab_viewer(screen.name, 320, 240)) {
            if (!first_picture) {
                first_picture = std::chrono::steady_clock::now() - start;
            }
            differing = differing_pixels(*px, expected);
            shown = differing == 0;
        }
        if (!shown) {
            std::this_thread::sleep_for(50ms);
        }
    }
    EXPECT_TRUE(shown) << differing << " pixels differ";
    viewer.stop();
    auto result = server.next_result();
    ASSERT_TRUE(result);
    if (!*result) {
        ADD_FAILURE() << result->error().alternate();
    }
}

} // namespace
