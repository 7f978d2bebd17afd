// The X11 capture on a private Xvfb screen: the whole screen first, then
// only what a client drew, then nothing new.
#include "windows_capture.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "linux/xvfb.hpp"

// Last: Xlib's macros clash with GoogleTest's names.
#include <X11/Xlib.h>

namespace qhr {
namespace {

using namespace std::chrono_literals;

// A second client that draws on the root window.
class Painter {
public:
    Painter() : display_(XOpenDisplay(nullptr)) {}
    ~Painter() {
        if (display_ != nullptr) {
            XCloseDisplay(display_);
        }
    }
    bool ok() const { return display_ != nullptr; }
    void fill(int x, int y, unsigned w, unsigned h, unsigned long rgb) {
        Window root = DefaultRootWindow(display_);
        GC gc = XCreateGC(display_, root, 0, nullptr);
        XSetForeground(display_, gc, rgb);
        XFillRectangle(display_, root, gc, x, y, w, h);
        XFreeGC(display_, gc);
        XSync(display_, False);
    }

private:
    Display* display_;
};

// The BGRA bytes of one pixel of a frame.
std::array<std::uint8_t, 4> bgra_at(const CapturedFrame& f, int x, int y) {
    const std::uint8_t* p = f.pixels.data() + y * f.row_pitch + x * 4;
    return {p[0], p[1], p[2], p[3]};
}

TEST(X11Capture, WholeScreenThenTheDrawnRectangleThenNothing) {
    test::Xvfb xvfb("640x480x24");
    ASSERT_TRUE(xvfb.ok());
    auto opened = open_capture();
    ASSERT_TRUE(opened) << opened.error().alternate();
    Capture& capture = *opened;
    EXPECT_EQ(capture.width(), 640);
    EXPECT_EQ(capture.height(), 480);
    EXPECT_EQ(capture.left(), 0);
    EXPECT_EQ(capture.top(), 0);

    auto first = capture_step(capture, 100ms);
    ASSERT_TRUE(first && first->has_value()) << (first ? "nothing new" : first.error().alternate());
    EXPECT_EQ((*first)->rects, (std::vector<Rect>{Rect{0, 0, 640, 480}}));
    EXPECT_GE((*first)->row_pitch, 640u * 4);
    EXPECT_EQ((*first)->pixels.size(), (*first)->row_pitch * 480);
    EXPECT_EQ((*first)->width, 640);
    EXPECT_EQ((*first)->height, 480);
    EXPECT_EQ(bgra_at(**first, 639, 479)[3], 0xFF);

    Painter painter;
    ASSERT_TRUE(painter.ok());
    painter.fill(10, 20, 30, 40, 0xFF8040);
    auto drawn = capture_step(capture, 1s);
    ASSERT_TRUE(drawn && drawn->has_value()) << (drawn ? "nothing new" : drawn.error().alternate());
    EXPECT_EQ((*drawn)->rects, (std::vector<Rect>{Rect{10, 20, 30, 40}}));
    // Opaque, as a desktop is: the 24-bit screen's padding byte is not handed
    // on (in the changed rectangles, the only pixels read).
    const std::array<std::uint8_t, 4> orange{0x40, 0x80, 0xFF, 0xFF};
    EXPECT_EQ(bgra_at(**drawn, 10, 20), orange);
    EXPECT_EQ(bgra_at(**drawn, 39, 59), orange);
    EXPECT_NE(bgra_at(**drawn, 40, 60), orange);

    auto nothing = capture_step(capture, 100ms);
    ASSERT_TRUE(nothing) << nothing.error().alternate();
    EXPECT_FALSE(nothing->has_value());
}

TEST(X11Capture, ChangeEndsTheWaitAtOnce) {
    test::Xvfb xvfb("320x240x24");
    ASSERT_TRUE(xvfb.ok());
    auto opened = open_capture();
    ASSERT_TRUE(opened) << opened.error().alternate();
    ASSERT_TRUE(capture_step(*opened, 100ms)); // the whole screen

    std::thread draw([] {
        std::this_thread::sleep_for(50ms);
        Painter().fill(0, 0, 5, 5, 0x00FF00);
    });
    auto start = std::chrono::steady_clock::now();
    auto got = capture_step(*opened, 20s);
    auto took = std::chrono::steady_clock::now() - start;
    draw.join();
    ASSERT_TRUE(got && got->has_value()) << (got ? "nothing new" : got.error().alternate());
    EXPECT_EQ((*got)->rects, (std::vector<Rect>{Rect{0, 0, 5, 5}}));
    // Delivered on the damage, not at the end of the wait.
    EXPECT_LT(took, 10s);
}

TEST(X11Capture, NoDisplayIsTheCaptureError) {
    const char* saved = std::getenv("DISPLAY");
    std::string keep = saved ? saved : "";
    setenv("DISPLAY", "", 1);
    auto r = open_capture();
    bool desktop_open = input_desktop_open();
    if (saved) {
        setenv("DISPLAY", keep.c_str(), 1);
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "the screen could not be captured (X11)");
    EXPECT_EQ(r.error().alternate(),
              "the screen could not be captured (X11): the X display \"\" cannot be opened");
    EXPECT_FALSE(desktop_open);
}

} // namespace
} // namespace qhr
