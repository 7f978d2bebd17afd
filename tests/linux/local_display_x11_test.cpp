// The local display over the X11 capture on a private Xvfb screen: a stream
// starts with the whole screen, then brings what a client drew; the next
// stream starts with the kept picture once the first pump has let go.
#include "frames.hpp"

#include <future>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "linux/xvfb.hpp"

// Last: Xlib's macros clash with GoogleTest's names.
#include <X11/Xlib.h>

namespace qhr {
namespace {

std::optional<rdp::BitmapUpdate> next(rdp::DisplayUpdates& stream) {
    asio::io_context io;
    std::optional<rdp::BitmapUpdate> got;
    asio::co_spawn(io, stream.next_update(),
                   [&](std::exception_ptr e, std::optional<rdp::BitmapUpdate> u) {
                       if (e) {
                           std::rethrow_exception(e);
                       }
                       got = std::move(u);
                   });
    io.run();
    return got;
}

void fill(int x, int y, unsigned w, unsigned h, unsigned long rgb) {
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    Window root = DefaultRootWindow(display);
    GC gc = XCreateGC(display, root, 0, nullptr);
    XSetForeground(display, gc, rgb);
    XFillRectangle(display, root, gc, x, y, w, h);
    XFreeGC(display, gc);
    XSync(display, False);
    XCloseDisplay(display);
}

// The X11 capture, telling when it has been closed: the last pump holds it
// after the display has gone, and the screen must outlive that.
class ClosingCapture final : public CaptureSource {
public:
    ClosingCapture(Capture capture, std::shared_ptr<std::promise<void>> closed)
        : capture_(std::move(capture)), closed_(std::move(closed)) {}
    ~ClosingCapture() override {
        { Capture gone = std::move(capture_); }
        closed_->set_value();
    }
    std::uint16_t width() const override { return capture_.width(); }
    std::uint16_t height() const override { return capture_.height(); }
    Result<std::optional<CapturedFrame>> step(std::chrono::nanoseconds wait) override {
        return capture_step(capture_, wait);
    }

private:
    Capture capture_;
    std::shared_ptr<std::promise<void>> closed_;
};

std::array<std::uint8_t, 4> pixel(const rdp::BitmapUpdate& u, std::size_t x, std::size_t y) {
    const std::uint8_t* p = u.data.data() + y * u.stride + x * 4;
    return {p[0], p[1], p[2], 0};
}

TEST(LocalDisplayX11, WholeScreenThenTheDrawnPartThenTheKeptPictureForTheNextStream) {
    test::Xvfb xvfb("640x480x24");
    ASSERT_TRUE(xvfb.ok());
    auto capture = open_capture();
    ASSERT_TRUE(capture) << capture.error().alternate();
    auto closed = std::make_shared<std::promise<void>>();
    std::future<void> capture_closed = closed->get_future();
    {
        LocalDisplay display(std::make_unique<ClosingCapture>(*std::move(capture), closed));
        EXPECT_EQ(display.size(), (rdp::DesktopSize{640, 480}));

        auto first = display.updates();
        ASSERT_TRUE(first);
        auto whole = next(**first);
        ASSERT_TRUE(whole);
        EXPECT_EQ((Rect{whole->x, whole->y, whole->width, whole->height}), (Rect{0, 0, 640, 480}));
        EXPECT_EQ(whole->data.size(), 640u * 480 * 4);

        fill(10, 20, 30, 40, 0xFF8040);
        auto drawn = next(**first);
        ASSERT_TRUE(drawn);
        EXPECT_EQ((Rect{drawn->x, drawn->y, drawn->width, drawn->height}), (Rect{10, 20, 30, 40}));
        EXPECT_EQ(pixel(*drawn, 0, 0), (std::array<std::uint8_t, 4>{0x40, 0x80, 0xFF, 0}));

        // The first pump lets go at its next capture with nothing new.
        first->reset();
        auto second = display.updates();
        ASSERT_TRUE(second);
        auto kept = next(**second);
        ASSERT_TRUE(kept);
        EXPECT_EQ((Rect{kept->x, kept->y, kept->width, kept->height}), (Rect{0, 0, 640, 480}));
        EXPECT_EQ(pixel(*kept, 10, 20), (std::array<std::uint8_t, 4>{0x40, 0x80, 0xFF, 0}));
        EXPECT_EQ(pixel(*kept, 39, 59), (std::array<std::uint8_t, 4>{0x40, 0x80, 0xFF, 0}));
        EXPECT_EQ(pixel(*kept, 40, 60), pixel(*whole, 40, 60));
    }
    // The last pump lets go at its next capture with nothing new.
    ASSERT_EQ(capture_closed.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

} // namespace
} // namespace qhr
