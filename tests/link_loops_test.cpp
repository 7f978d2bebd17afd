#include "link.hpp"

#include <deque>
#include <string>

#include <gtest/gtest.h>

#include "stream_fakes.hpp"

namespace qhr {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using testing::RecordingInjector;
using testing::RecordingWriter;
using testing::ScriptedReader;

// Time moves only when the loop sleeps or a scripted step takes time.
class FakeClock final : public LinkClock {
public:
    time_point now() override { return now_; }
    void sleep_for(std::chrono::nanoseconds d) override {
        sleeps.push_back(d);
        now_ += d;
    }
    void advance(std::chrono::nanoseconds d) { now_ += d; }
    std::chrono::nanoseconds since_start() const { return now_ - time_point{}; }

    std::vector<std::chrono::nanoseconds> sleeps;

private:
    time_point now_{};
};

// One scripted capture step: how long it takes, then a frame, nothing new or
// an error.
struct Step {
    std::chrono::nanoseconds takes = 0ns;
    std::optional<CapturedFrame> frame;
    std::optional<std::string> error;
};

class ScriptedCapture final : public CaptureSource {
public:
    ScriptedCapture(std::uint16_t width, std::uint16_t height, FakeClock& clock,
                    std::deque<Step> steps)
        : width_(width), height_(height), clock_(clock), steps_(std::move(steps)) {}
    std::uint16_t width() const override { return width_; }
    std::uint16_t height() const override { return height_; }
    Result<std::optional<CapturedFrame>> step(std::chrono::nanoseconds wait) override {
        waits.push_back(wait);
        starts.push_back(clock_.since_start());
        if (steps_.empty()) {
            return fail("end of script");
        }
        Step s = std::move(steps_.front());
        steps_.pop_front();
        clock_.advance(s.takes);
        if (s.error) {
            return fail(*s.error);
        }
        return std::move(s.frame);
    }

    std::vector<std::chrono::nanoseconds> waits;
    std::vector<std::chrono::nanoseconds> starts;

private:
    std::uint16_t width_, height_;
    FakeClock& clock_;
    std::deque<Step> steps_;
};

CapturedFrame frame(std::uint16_t width, std::uint16_t height, std::vector<Rect> rects) {
    CapturedFrame f;
    f.width = width;
    f.height = height;
    f.row_pitch = std::uint64_t{width} * 4;
    f.pixels = FramePixels(Bytes(f.row_pitch * height, 0x7F));
    f.rects = std::move(rects);
    return f;
}

Step changed(std::chrono::nanoseconds takes, std::vector<Rect> rects = {{0, 0, 2, 2}}) {
    return Step{takes, frame(64, 48, std::move(rects)), std::nullopt};
}
Step still(std::chrono::nanoseconds takes) {
    return Step{takes, std::nullopt, std::nullopt};
}

// The kinds of the messages written, after checking each against the screen.
std::string kinds_written(const Bytes& written) {
    ScriptedReader reader(written);
    std::string kinds;
    std::optional<LinkScreen> screen;
    for (;;) {
        auto m = read_frame_message(reader, screen);
        if (!m) {
            return kinds + " (bad: " + m.error().alternate() + ")";
        }
        if (!*m) {
            return kinds;
        }
        if (const auto* hello = std::get_if<Hello>(&**m)) {
            screen = LinkScreen{hello->width, hello->height};
        }
        kinds += "HPN"[(**m).index()];
    }
}

TEST(SendFrames, PicturesArePacedAndNoChangesAreNot) {
    FakeClock clock;
    ScriptedCapture capture(64, 48, clock,
                            {
                                still(0ns),   // at 0
                                still(100ms), // at 0: no picture yet, so no pacing
                                changed(2ms), // at 100: the picture's time stamp is 102
                                still(5ms),   // at 135, 33 ms after the picture
                                changed(1ms), // at 140, at once: 38 ms have passed
                                // at 174; its rectangle lies off the screen: a no-change,
                                // which leaves the time stamp at 141
                                Step{2ms, frame(64, 48, {{70, 0, 5, 5}}), {}},
                                changed(40ms), // at 176, at once: 35 ms after 141
                                changed(0ns),  // at 249, 33 ms after 216
                            });
    RecordingWriter pipe;
    Error e = send_frames(capture, pipe, clock);
    EXPECT_EQ(e.message(), "end of script");
    const std::vector<std::chrono::nanoseconds> starts{0ms,   0ms,   100ms, 135ms, 140ms,
                                                       174ms, 176ms, 249ms, 282ms};
    EXPECT_EQ(capture.starts, starts);
    for (auto wait : capture.waits) {
        EXPECT_EQ(wait, 100ms);
    }
    EXPECT_EQ(kinds_written(pipe.written), "HNNPNPNPP");
}

TEST(SendFrames, TimeSpentWritingCountsTowardsTheInterval) {
    // A picture is time-stamped before it is written, so a slow pipe does not
    // add its write time to the pause.
    FakeClock clock;
    ScriptedCapture capture(64, 48, clock, {changed(0ns), changed(0ns)});
    RecordingWriter pipe;
    pipe.on_write = [&] {
        clock.advance(20ms);
    };
    (void)send_frames(capture, pipe, clock);
    // The Hello is written by 20; the first picture is stamped at 20 and written by 40.
    const std::vector<std::chrono::nanoseconds> starts{20ms, 53ms, 86ms};
    EXPECT_EQ(capture.starts, starts);
}

TEST(SendFrames, EndsWithItsErrors) {
    struct Case {
        const char* name;
        std::uint16_t width, height;
        std::deque<Step> steps;
        std::size_t fail_after;
        std::string error;
        std::string written;
    };
    const Case cases[] = {
        {"no width", 0, 1080, {}, SIZE_MAX, "a screen the link does not take (0 by 1080)", ""},
        {"too many pixels",
         4097,
         4096,
         {},
         SIZE_MAX,
         "a screen the link does not take (4097 by 4096)",
         ""},
        {"size change",
         64,
         48,
         {still(0ns), Step{0ns, frame(64, 47, {{0, 0, 1, 1}}), {}}},
         SIZE_MAX,
         "the screen changed size (64 by 48 to 64 by 47)",
         "HN"},
        {"capture error",
         64,
         48,
         {changed(0ns), Step{0ns, {}, "the capture failed"}},
         SIZE_MAX,
         "the capture failed",
         "HP"},
        {"hello not written", 64, 48, {}, 0, "the pipe has been ended (os error 109)", ""},
        {"picture not written",
         64,
         48,
         {changed(0ns)},
         16,
         "the pipe has been ended (os error 109)",
         "H (bad: the link ended inside a message)"},
    };
    for (const Case& c : cases) {
        FakeClock clock;
        ScriptedCapture capture(c.width, c.height, clock, c.steps);
        RecordingWriter pipe;
        pipe.fail_after = c.fail_after;
        Error e = send_frames(capture, pipe, clock);
        EXPECT_EQ(e.alternate(), c.error) << c.name;
        EXPECT_EQ(kinds_written(pipe.written), c.written) << c.name;
    }
}

TEST(SendFrames, PictureCarriesTheCapturedParts) {
    FakeClock clock;
    CapturedFrame f = frame(64, 48, {{1, 2, 3, 4}, {60, 40, 10, 10}});
    Bytes pixels(f.pixels.bytes().begin(), f.pixels.bytes().end());
    pixels[(2 * 64 + 1) * 4] = 0xAA; // the first pixel of the first part
    f.pixels = FramePixels(std::move(pixels));
    ScriptedCapture capture(64, 48, clock, {Step{0ns, f, {}}});
    RecordingWriter pipe;
    (void)send_frames(capture, pipe, clock);

    ScriptedReader reader(pipe.written);
    ASSERT_TRUE(read_frame_message(reader, std::nullopt));
    auto m = read_frame_message(reader, LinkScreen{64, 48});
    ASSERT_TRUE(m && *m);
    const auto& parts = std::get<Picture>(**m).parts;
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0].rect, (Rect{1, 2, 3, 4}));
    EXPECT_EQ(parts[0].pixels[0], 0xAA);
    EXPECT_EQ(parts[1].rect, (Rect{60, 40, 4, 8})); // clipped to the screen
}


Bytes stream_of(const std::vector<InputMessage>& messages) {
    Bytes out;
    for (const auto& m : messages) {
        Bytes b = encode_input_message(m);
        out.insert(out.end(), b.begin(), b.end());
    }
    return out;
}

TEST(RunInputLink, InjectsWithClamps) {
    struct Case {
        std::uint16_t width, height;
        InputMessage message;
        std::string event;
    };
    const Case cases[] = {
        {1920, 1080, Key{0x1D, true, true}, "key 0x1d true true"},
        {1920, 1080, Unicode{0x20AC, false}, "unicode 0x20ac false"},
        {1920, 1080, Button{4, true}, "button 4 true"},
        {1920, 1080, Move{10, 20}, "move on 1920x1080 to 10,20"},
        {1920, 1080, Move{5000, 5000}, "move on 1920x1080 to 1919,1079"},
        {1920, 1080, Move{1919, 1080}, "move on 1920x1080 to 1919,1079"},
        {0, 1080, Move{5, 7}, "move on 0x1080 to 0,7"},
        {1920, 0, Move{5, 7}, "move on 1920x0 to 5,0"},
        {1920, 1080, Wheel{-3000, 3000}, "wheel -2400 2400"},
        {1920, 1080, Wheel{120, 0}, "wheel 120 0"},
        {1920, 1080, Wheel{INT32_MIN, INT32_MAX}, "wheel -2400 2400"},
    };
    for (const Case& c : cases) {
        ScriptedReader pipe(stream_of({c.message}));
        RecordingInjector injector;
        auto r = run_input_link(pipe, c.width, c.height, injector);
        ASSERT_TRUE(r) << c.event << ": " << r.error().alternate();
        EXPECT_EQ(injector.events, std::vector<std::string>{c.event});
    }
}

TEST(RunInputLink, EndsCleanlyBetweenMessagesAndWithAnErrorInsideOne) {
    const Bytes two = stream_of({Move{1, 1}, Button{0, true}});
    {
        ScriptedReader pipe(two, 2);
        RecordingInjector injector;
        EXPECT_TRUE(run_input_link(pipe, 100, 100, injector));
        EXPECT_EQ(injector.events.size(), 2u);
    }
    {
        ScriptedReader pipe(Bytes(two.begin(), two.end() - 1));
        RecordingInjector injector;
        auto r = run_input_link(pipe, 100, 100, injector);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().alternate(), "the link ended inside a message");
        EXPECT_EQ(injector.events, std::vector<std::string>{"move on 100x100 to 1,1"});
    }
    {
        // A bad message ends the loop; nothing after it is injected.
        Bytes bad = stream_of({Move{1, 1}});
        for (std::uint8_t b : {0x13, 2, 0, 0, 0, 9, 1}) {
            bad.push_back(b);
        }
        Bytes after = stream_of({Move{2, 2}});
        bad.insert(bad.end(), after.begin(), after.end());
        ScriptedReader pipe(bad);
        RecordingInjector injector;
        auto r = run_input_link(pipe, 100, 100, injector);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().alternate(), "a button the link does not have (9)");
        EXPECT_EQ(injector.events, std::vector<std::string>{"move on 100x100 to 1,1"});
    }
}

} // namespace
} // namespace qhr
