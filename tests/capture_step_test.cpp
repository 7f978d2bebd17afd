// The capture step's rules over a scripted duplication: losses and their
// limit, re-creation, the whole screen after it, and one release per frame.
#include "windows_capture_state.hpp"

#include <deque>

#include <gtest/gtest.h>

namespace qhr {
namespace {

using namespace std::chrono_literals;
namespace cs = capture_status;

constexpr std::chrono::nanoseconds WAIT = 100ms;

// What the scripted platform does and what it saw.
struct Script {
    // Acquire outcomes in order; a time-out once they run out.
    std::deque<AcquireOutcome> acquires;
    // Answers of input_desktop_open in order; open once they run out.
    std::deque<bool> desktop_open;
    // Outcomes of create_duplication after the first: a failure code, or 0
    // for a duplication of `made_width` x `made_height`.
    std::deque<std::uint32_t> creations;
    std::uint32_t made_width = 1920;
    std::uint32_t made_height = 1080;
    // The dirty rectangles a frame reports, and the bytes it says they need
    // (nothing: the call fails).
    std::vector<DirtyRect> dirty;
    std::optional<std::uint32_t> dirty_needed;
    bool texture_fails = false;
    bool copy_fails = false;

    int acquired = 0; // successful acquires
    int released = 0;
    int maps = 0;
    int unmaps = 0;
    int dropped = 0;
    int live_duplications = 0;
    std::size_t dirty_buffer_size = 0;
    std::vector<std::chrono::nanoseconds> sleeps;
    std::vector<std::string> log;

    AcquireOutcome frame(std::int64_t present = 1, std::uint32_t metadata = 0,
                         bool resource = true) {
        return AcquireOutcome{0, FrameInfo{present, metadata}, resource};
    }
    static AcquireOutcome code(std::uint32_t c) { return AcquireOutcome{c, {}, false}; }
};

class ScriptedDuplication final : public Duplication {
public:
    ScriptedDuplication(Script& script, std::uint32_t w, std::uint32_t h)
        : script_(script), width_(w), height_(h) {
        script_.live_duplications += 1;
    }
    ~ScriptedDuplication() override {
        EXPECT_FALSE(mapped_) << "a duplication dropped with its image mapped";
        script_.live_duplications -= 1;
    }

    std::int32_t left() const override { return -1920; }
    std::int32_t top() const override { return 0; }
    std::uint32_t width() const override { return width_; }
    std::uint32_t height() const override { return height_; }

    AcquireOutcome acquire_next_frame(std::uint32_t timeout_ms) override {
        EXPECT_FALSE(dropped_) << "acquire on a dropped duplication";
        EXPECT_FALSE(mapped_) << "acquire while the last image is mapped";
        EXPECT_FALSE(holding_) << "acquire while a frame is held";
        EXPECT_EQ(timeout_ms, 100u);
        if (script_.acquires.empty()) {
            return Script::code(cs::FRAME_WAIT_TIMEOUT);
        }
        AcquireOutcome got = script_.acquires.front();
        script_.acquires.pop_front();
        if (cs::succeeded(got.code)) {
            holding_ = true;
            script_.acquired += 1;
        }
        return got;
    }
    Error acquire_error(std::uint32_t code) override {
        return Error(fmt::format("scripted failure (0x{:08X})", code));
    }
    Result<void> open_texture() override {
        EXPECT_TRUE(holding_);
        if (script_.texture_fails) {
            return fail("no such interface (0x80004002)");
        }
        return {};
    }
    std::optional<std::uint32_t> dirty_rects(std::span<DirtyRect> buffer) override {
        script_.dirty_buffer_size = buffer.size();
        std::size_t n = std::min(buffer.size(), script_.dirty.size());
        std::copy_n(script_.dirty.begin(), n, buffer.begin());
        return script_.dirty_needed;
    }
    // Each image is filled with its own byte: 0x51 for the first, and so on.
    Result<MappedImage> map_frame() override {
        EXPECT_TRUE(holding_);
        EXPECT_FALSE(mapped_) << "a copy into the image while it is mapped";
        if (script_.copy_fails) {
            return fail("the map failed (0x887A0005)");
        }
        std::uint64_t pitch = std::uint64_t{width_} * 4 + 64;
        script_.maps += 1;
        image_.assign(pitch * height_, static_cast<std::uint8_t>(0x50 + script_.maps));
        mapped_ = true;
        return MappedImage{image_, pitch};
    }
    void unmap_frame() override {
        if (mapped_) {
            script_.unmaps += 1;
        }
        mapped_ = false;
    }
    void release_frame() override {
        EXPECT_TRUE(holding_) << "a release without a held frame";
        holding_ = false;
        script_.released += 1;
    }
    void drop_duplication() override {
        EXPECT_FALSE(dropped_);
        dropped_ = true;
        script_.dropped += 1;
    }

private:
    Script& script_;
    std::uint32_t width_;
    std::uint32_t height_;
    bool holding_ = false;
    bool dropped_ = false;
    bool mapped_ = false;
    std::vector<std::uint8_t> image_;
};

class ScriptedPlatform final : public CapturePlatform {
public:
    explicit ScriptedPlatform(Script& script) : script_(script) {}
    bool input_desktop_open() override {
        if (script_.desktop_open.empty()) {
            return true;
        }
        bool open = script_.desktop_open.front();
        script_.desktop_open.pop_front();
        return open;
    }
    std::expected<std::unique_ptr<Duplication>, StatusError> create_duplication() override {
        if (!first_) {
            first_ = true;
            return std::make_unique<ScriptedDuplication>(script_, 1920, 1080);
        }
        std::uint32_t code = 0;
        if (!script_.creations.empty()) {
            code = script_.creations.front();
            script_.creations.pop_front();
        }
        if (code != 0) {
            return std::unexpected(StatusError{
                code, Error(fmt::format("scripted creation failure (0x{:08X})", code))});
        }
        return std::make_unique<ScriptedDuplication>(script_, script_.made_width,
                                                     script_.made_height);
    }
    void sleep(std::chrono::nanoseconds time) override { script_.sleeps.push_back(time); }

private:
    Script& script_;
    bool first_ = false;
};

class CaptureStep : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = open_capture_on(std::make_unique<ScriptedPlatform>(script), "opening");
        ASSERT_TRUE(opened) << opened.error().alternate();
        capture.emplace(std::move(*opened));
        capture->set_log([this](std::string_view line) { script.log.emplace_back(line); });
    }

    Result<std::optional<CapturedFrame>> step(std::chrono::nanoseconds wait = WAIT) {
        return capture_step(*capture, wait);
    }
    // A step that must give nothing new.
    void step_nothing(const char* what) {
        auto r = step();
        ASSERT_TRUE(r) << what << ": " << r.error().alternate();
        EXPECT_FALSE(r->has_value()) << what;
    }
    CapturedFrame step_frame() {
        auto r = step();
        EXPECT_TRUE(r && r->has_value()) << (r ? "nothing new" : r.error().alternate());
        return r && r->has_value() ? std::move(**r) : CapturedFrame{};
    }
    Capture::State& state() { return capture->state(); }

    static constexpr Rect WHOLE{0, 0, 1920, 1080};
    const std::string taken_away =
        "the screen was taken away (another desktop, or the display changed): waiting for it";

    Script script;
    std::optional<Capture> capture;
};

TEST(ClipDirtyRects, ClampsAndDrops) {
    struct Case {
        DirtyRect in;
        std::optional<Rect> out;
    };
    const Case cases[] = {
        {{-10, -5, 30, 20}, Rect{0, 0, 30, 20}},
        {{1900, 1070, 2000, 1200}, Rect{1900, 1070, 20, 10}},
        {{2000, 10, 2100, 20}, std::nullopt},
        {{0, 0, 1920, 1080}, Rect{0, 0, 1920, 1080}},
        {{10, 10, 10, 20}, std::nullopt},   // no width
        {{10, 20, 30, 20}, std::nullopt},   // no height
        {{30, 10, 10, 20}, std::nullopt},   // right left of left
        {{-50, -50, -1, -1}, std::nullopt}, // wholly above and left
        {{INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX}, Rect{0, 0, 1920, 1080}},
        {{1919, 1079, 1920, 1080}, Rect{1919, 1079, 1, 1}},
    };
    for (const Case& c : cases) {
        auto got = clip_dirty_rects(std::span(&c.in, 1), 1920, 1080);
        if (c.out) {
            ASSERT_EQ(got.size(), 1u) << c.in.left << "," << c.in.top;
            EXPECT_EQ(got[0], *c.out) << debug_form(got[0]);
        } else {
            EXPECT_TRUE(got.empty()) << c.in.left << "," << c.in.top;
        }
    }
}

TEST(ClipDirtyRects, KeepsOrderAndDuplicates) {
    const DirtyRect in[] = {{5, 5, 6, 6}, {2000, 0, 2001, 1}, {0, 0, 4, 4}, {5, 5, 6, 6}};
    auto got = clip_dirty_rects(in, 1920, 1080);
    EXPECT_EQ(got, (std::vector<Rect>{{5, 5, 1, 1}, {0, 0, 4, 4}, {5, 5, 1, 1}}));
}

TEST(ClipDirtyRects, EmptyScreenDropsAll) {
    const DirtyRect in[] = {{0, 0, 10, 10}};
    EXPECT_TRUE(clip_dirty_rects(in, 0, 0).empty());
}

TEST(WaitMilliseconds, WholeMillisecondsSaturated) {
    EXPECT_EQ(wait_milliseconds(100ms), 100u);
    EXPECT_EQ(wait_milliseconds(1999999ns), 1u);
    EXPECT_EQ(wait_milliseconds(3s + 250ms), 3250u);
    EXPECT_EQ(wait_milliseconds(std::chrono::hours(24 * 365)), 0xFFFFFFFFu);
    EXPECT_EQ(wait_milliseconds(-5ms), 0u);
}

TEST_F(CaptureStep, OpensWithOutputCorner) {
    EXPECT_EQ(capture->width(), 1920);
    EXPECT_EQ(capture->height(), 1080);
    EXPECT_EQ(capture->left(), -1920);
    EXPECT_EQ(capture->top(), 0);
}

TEST_F(CaptureStep, FirstFrameIsWholeScreenThenDirtyRects) {
    script.dirty = {{10, 20, 30, 40}, {-5, 0, 5, 5}, {3000, 0, 3010, 10}};
    script.dirty_needed = 48;
    script.acquires = {script.frame(1, 48), script.frame(2, 48)};

    CapturedFrame first = step_frame();
    EXPECT_EQ(first.rects, std::vector<Rect>{WHOLE});
    EXPECT_EQ(first.row_pitch, 1920u * 4 + 64);
    EXPECT_EQ(first.pixels.size(), first.row_pitch * 1080);
    EXPECT_EQ(first.width, 1920);
    EXPECT_EQ(first.height, 1080);

    CapturedFrame second = step_frame();
    EXPECT_EQ(second.rects, (std::vector<Rect>{{10, 20, 20, 20}, {0, 0, 5, 5}}));
    EXPECT_EQ(script.dirty_buffer_size, 48u / 16 + 1);
    step_nothing("no frame within the wait");
    EXPECT_EQ(script.released, 2);
    EXPECT_TRUE(script.sleeps.empty());
    EXPECT_TRUE(script.log.empty());
}

// A frame's pixels are the capture's mapped image, lent: a frame kept past
// the next step, or past the capture's end, keeps the pixels it had.
TEST_F(CaptureStep, AFrameKeepsItsPixelsPastTheNextStep) {
    script.acquires = {script.frame(), script.frame(2)};
    CapturedFrame first = step_frame();
    EXPECT_EQ(first.pixels[0], 0x51);
    CapturedFrame second = step_frame();
    EXPECT_EQ(script.unmaps, 1);
    EXPECT_EQ(first.pixels[0], 0x51);
    EXPECT_EQ(first.pixels.size(), first.row_pitch * 1080);
    EXPECT_EQ(first.pixels[first.pixels.size() - 1], 0x51);
    EXPECT_EQ(second.pixels[0], 0x52);
    {
        CapturedFrame dropped = std::move(second);
    }
    step_nothing("a time-out");
    script.acquires = {script.frame(3)};
    CapturedFrame third = step_frame();
    EXPECT_EQ(script.unmaps, 2);
    capture.reset();
    EXPECT_EQ(script.unmaps, 3);
    EXPECT_EQ(script.live_duplications, 0);
    EXPECT_EQ(third.pixels[0], 0x53);
    EXPECT_EQ(third.pixels[third.pixels.size() - 1], 0x53);
    EXPECT_EQ(first.pixels[0], 0x51);
}

TEST_F(CaptureStep, DirtyRectSources) {
    struct Case {
        const char* what;
        std::uint32_t metadata;
        std::optional<std::uint32_t> needed;
        std::vector<Rect> rects;
    };
    const std::vector<Rect> three = {{1, 1, 1, 1}, {2, 2, 1, 1}, {3, 3, 1, 1}};
    const Case cases[] = {
        {"no metadata: the whole screen", 0, 48, {WHOLE}},
        {"the call fails: the whole screen", 48, std::nullopt, {WHOLE}},
        {"needs more than the buffer: the buffer's worth", 32, 4096, three},
        {"needs fewer than given", 48, 16, {{1, 1, 1, 1}}},
        {"needs none: nothing changed", 48, 0, {}},
    };
    script.dirty = {{1, 1, 2, 2}, {2, 2, 3, 3}, {3, 3, 4, 4}, {4, 4, 5, 5}};
    script.acquires = {script.frame()};
    step_frame(); // the first one is always whole
    for (const Case& c : cases) {
        script.dirty_needed = c.needed;
        script.acquires = {script.frame(7, c.metadata)};
        EXPECT_EQ(step_frame().rects, c.rects) << c.what;
    }
}

TEST_F(CaptureStep, EveryAcquiredFrameReleasedOnce) {
    struct Case {
        const char* what;
        AcquireOutcome outcome;
        bool texture_fails;
        bool copy_fails;
        const char* error; // nothing: no error
        bool frame;
    };
    const Case cases[] = {
        {"a pointer update", script.frame(0, 0), false, false, nullptr, false},
        {"a new image", script.frame(5, 0), false, false, nullptr, true},
        {"no resource", script.frame(5, 0, false), false, false, "no desktop texture", false},
        {"no texture", script.frame(5, 0), true, false, "no such interface (0x80004002)", false},
        {"the copy fails", script.frame(5, 0), false, true, "the map failed (0x887A0005)", false},
        {"a success code above zero", AcquireOutcome{0x087A0001, FrameInfo{5, 0}, true}, false,
         false, nullptr, true},
    };
    script.acquires = {script.frame()};
    step_frame();
    for (const Case& c : cases) {
        int before = script.released;
        script.acquires = {c.outcome};
        script.texture_fails = c.texture_fails;
        script.copy_fails = c.copy_fails;
        auto r = step();
        EXPECT_EQ(script.released, before + 1) << c.what;
        if (c.error) {
            ASSERT_FALSE(r) << c.what;
            EXPECT_EQ(r.error().alternate(), c.error) << c.what;
        } else {
            ASSERT_TRUE(r) << c.what << ": " << r.error().alternate();
            EXPECT_EQ(r->has_value(), c.frame) << c.what;
        }
    }
    EXPECT_EQ(script.released, script.acquired);
}

TEST_F(CaptureStep, HundredLossesThenTheError) {
    // Losses, with time-outs between them that must not reset the count.
    for (int i = 0; i < 101; ++i) {
        script.acquires.push_back(Script::code(i % 2 == 0 ? cs::ACCESS_LOST : cs::INVALID_CALL));
        script.acquires.push_back(Script::code(cs::FRAME_WAIT_TIMEOUT));
    }
    for (int i = 1; i <= 100; ++i) {
        step_nothing("a loss below the limit");
        ASSERT_EQ(state().refused_in_a_row, static_cast<std::uint32_t>(i));
        EXPECT_FALSE(state().duplication_present);
        step_nothing("re-made, then a time-out");
        EXPECT_TRUE(state().duplication_present);
    }
    auto r = step();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().alternate(), "the screen does not come back: the capture was refused 101 "
                                     "times in a row (scripted failure (0x887A0026))");
    // Left as the step reached it: away, lost.
    EXPECT_FALSE(state().duplication_present);
    EXPECT_TRUE(state().lost);

    EXPECT_EQ(script.log, std::vector<std::string>{taken_away});
    // The first loss of the series does not sleep; the 2nd to the 100th sleep
    // the whole wait; the 101st ends first.
    EXPECT_EQ(script.sleeps, std::vector<std::chrono::nanoseconds>(99, WAIT));
    EXPECT_EQ(script.dropped, 101);
    EXPECT_EQ(state().looks, 100u);
    EXPECT_EQ(state().re_creations, 100u);
    EXPECT_EQ(script.released, 0);
}

TEST_F(CaptureStep, BackAfterLossWithTheWholeScreen) {
    script.acquires = {script.frame(), Script::code(cs::ACCESS_LOST)};
    step_frame();
    step_nothing("the loss");
    EXPECT_EQ(script.live_duplications, 1); // the rest of the parts stay

    script.desktop_open = {false, true, true};
    script.creations = {cs::NOT_CURRENTLY_AVAILABLE, 0};
    step_nothing("the input desktop cannot be opened");
    step_nothing("a transient failure to make it again");
    // Back with a pointer-only frame: still delivered, as the whole screen.
    script.dirty = {{0, 0, 1, 1}};
    script.dirty_needed = 16;
    script.acquires = {script.frame(0, 16)};
    CapturedFrame back = step_frame();
    EXPECT_EQ(back.rects, std::vector<Rect>{WHOLE});
    EXPECT_EQ(script.log,
              (std::vector<std::string>{
                  taken_away, "the screen is back (looked for 3 times, the capture made again 2 "
                              "times)"}));
    EXPECT_EQ(script.sleeps, (std::vector<std::chrono::nanoseconds>{LOST_PAUSE, LOST_PAUSE}));
    EXPECT_EQ(state().looks, 0u);
    EXPECT_EQ(state().re_creations, 0u);
    EXPECT_EQ(state().refused_in_a_row, 0u);
    EXPECT_FALSE(state().lost);
    EXPECT_EQ(script.live_duplications, 1); // the old parts were released

    // A new series logs again and starts counting from one.
    script.acquires = {Script::code(cs::ACCESS_LOST)};
    step_nothing("a second loss");
    EXPECT_EQ(state().refused_in_a_row, 1u);
    EXPECT_EQ(script.log.size(), 3u);
    EXPECT_EQ(script.log.back(), taken_away);
    EXPECT_EQ(script.sleeps.size(), 2u);
}

TEST_F(CaptureStep, AwaySleepIsTheWaitWithAFloor) {
    script.acquires = {Script::code(cs::ACCESS_LOST)};
    step_nothing("the loss");
    script.desktop_open = {false, false, false};
    for (auto wait : {std::chrono::nanoseconds(50ms), std::chrono::nanoseconds(1s),
                      std::chrono::nanoseconds(0)}) {
        ASSERT_TRUE(capture_step(*capture, wait));
    }
    EXPECT_EQ(script.sleeps, (std::vector<std::chrono::nanoseconds>{LOST_PAUSE, 1s, LOST_PAUSE}));
}

TEST_F(CaptureStep, TransientCreationFailuresKeepWaiting) {
    script.acquires = {Script::code(cs::ACCESS_LOST)};
    step_nothing("the loss");
    script.creations = {cs::UNSUPPORTED, cs::NOT_CURRENTLY_AVAILABLE, cs::ACCESS_LOST,
                        cs::SESSION_DISCONNECTED, cs::ACCESS_DENIED};
    for (int i = 0; i < 5; ++i) {
        step_nothing("transient");
    }
    EXPECT_EQ(state().re_creations, 5u);
    EXPECT_EQ(state().refused_in_a_row, 1u); // only losses count
    EXPECT_EQ(script.sleeps.size(), 5u);
}

TEST_F(CaptureStep, ErrorsThatEndTheCapture) {
    struct Case {
        const char* what;
        std::uint32_t acquire; // 0: lose the screen first, then make it again
        std::uint32_t creation;
        std::uint32_t made_width, made_height;
        const char* error;
    };
    const Case cases[] = {
        {"an acquire failure", 0x887A0005, 0, 1920, 1080,
         "AcquireNextFrame: scripted failure (0x887A0005)"},
        {"a creation failure", 0, 0x80004001, 1920, 1080,
         "making the capture again, after the screen was taken away: scripted creation failure "
         "(0x80004001)"},
        {"another size", 0, 0, 1280, 1024,
         "the screen changed size (1920 by 1080 to 1280 by 1024)"},
    };
    for (const Case& c : cases) {
        Script s;
        s.made_width = c.made_width;
        s.made_height = c.made_height;
        auto opened = open_capture_on(std::make_unique<ScriptedPlatform>(s), "opening");
        ASSERT_TRUE(opened);
        if (c.acquire != 0) {
            s.acquires = {Script::code(c.acquire)};
        } else {
            s.acquires = {Script::code(cs::ACCESS_LOST)};
            s.creations = {c.creation};
            ASSERT_TRUE(capture_step(*opened, WAIT)) << c.what;
        }
        auto r = capture_step(*opened, WAIT);
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().alternate(), c.error) << c.what;
        EXPECT_EQ(s.live_duplications, 1) << c.what << ": the new parts are released";
    }
}

TEST(OpenCapture, FailuresOfTheFirstDuplication) {
    class Failing final : public CapturePlatform {
    public:
        bool input_desktop_open() override { return true; }
        std::expected<std::unique_ptr<Duplication>, StatusError> create_duplication() override {
            return std::unexpected(StatusError{0x80004001, Error("not implemented (0x80004001)")});
        }
        void sleep(std::chrono::nanoseconds) override {}
    };
    auto r = open_capture_on(std::make_unique<Failing>(), "the screen could not be captured (X11)");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().alternate(),
              "the screen could not be captured (X11): not implemented (0x80004001)");

    class Huge final : public CapturePlatform {
    public:
        explicit Huge(Script& s) : s_(s) {}
        bool input_desktop_open() override { return true; }
        std::expected<std::unique_ptr<Duplication>, StatusError> create_duplication() override {
            return std::make_unique<ScriptedDuplication>(s_, 65536, 1080);
        }
        void sleep(std::chrono::nanoseconds) override {}
        Script& s_;
    };
    Script s;
    auto huge = open_capture_on(std::make_unique<Huge>(s), "opening");
    ASSERT_FALSE(huge);
    EXPECT_EQ(huge.error().message(),
              "the screen's mode (65536 by 1080) is larger than 65535 pixels a side");
    EXPECT_EQ(s.live_duplications, 0);
}

} // namespace
} // namespace qhr
