// Desktop duplication under Wine, which has a Direct3D 11 device and its
// output but no duplication: the open fails with DuplicateOutput's error.
#include "windows_capture.hpp"

#include <gtest/gtest.h>

namespace qhr {
namespace {

TEST(DxgiCapture, OpenFailsOverTheDuplicationError) {
    auto r = open_capture();
    ASSERT_FALSE(r) << "desktop duplication opened";
    EXPECT_EQ(r.error().message(), "the screen could not be captured (D3D11, DXGI)");
    ASSERT_NE(r.error().cause(), nullptr);
    // Wine's DuplicateOutput: E_NOTIMPL, with or without a system message.
    const std::string& cause = r.error().cause()->message();
    EXPECT_TRUE(cause == "0x80004001" || cause.ends_with(" (0x80004001)")) << cause;
    EXPECT_EQ(r.error().cause()->cause(), nullptr);
}

TEST(DxgiCapture, InputDesktopOpens) {
    EXPECT_TRUE(input_desktop_open());
}

} // namespace
} // namespace qhr
