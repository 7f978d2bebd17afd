// The display channel, the frame pumps of both sources and the displays the
// RDP library serves, over an in-memory frames pipe and a scripted capture.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/execution/execute.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/require.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "frames.hpp"
#include "stream_fakes.hpp"

namespace qhr {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint16_t W = 64;
constexpr std::uint16_t H = 48;

// ---- fixtures -------------------------------------------------------------------

// A part whose bytes tell its seed and where each byte is.
Part part(Rect r, std::uint8_t seed) {
    Part p{r, Bytes(std::size_t{r.width} * r.height * 4)};
    for (std::size_t i = 0; i < p.pixels.size(); ++i) {
        p.pixels[i] = static_cast<std::uint8_t>(seed + i);
    }
    return p;
}

rdp::BitmapUpdate update_of(std::uint8_t seed) {
    rdp::BitmapUpdate u;
    u.x = seed;
    u.width = 1;
    u.height = 1;
    u.data = Bytes(4, seed);
    u.stride = 4;
    return u;
}

Bytes picture(std::vector<Part> parts) {
    return encode_frame_message(Picture{std::move(parts)});
}

// The update a part should become.
void expect_update(const std::optional<rdp::BitmapUpdate>& got, const Part& want) {
    ASSERT_TRUE(got.has_value()) << "no update where " << debug_form(want.rect) << " was due";
    EXPECT_EQ(debug_form(Rect{got->x, got->y, got->width, got->height}), debug_form(want.rect));
    EXPECT_EQ(got->format, rdp::PIXEL_FORMAT_BGRA32);
    EXPECT_EQ(got->stride, std::size_t{want.rect.width} * 4);
    EXPECT_EQ(got->data, want.pixels);
}

// The whole-screen part of the picture the parts leave.
Part kept_picture(const std::vector<Part>& parts, std::size_t w = W, std::size_t h = H) {
    FullFrame full{{}, w, h};
    for (const Part& p : parts) {
        apply_part(full, p);
    }
    return *full_frame_update(full);
}

// Awaits one update on a runtime of its own, as the library's connection does.
std::optional<rdp::BitmapUpdate> next(rdp::DisplayUpdates& stream) {
    asio::io_context io;
    std::optional<std::optional<rdp::BitmapUpdate>> got;
    asio::co_spawn(io, stream.next_update(),
                   [&](std::exception_ptr e, std::optional<rdp::BitmapUpdate> u) {
                       if (e) {
                           std::rethrow_exception(e);
                       }
                       got = std::move(u);
                   });
    io.run();
    return std::move(*got);
}

// An open frames pipe the test writes into: reads block until bytes come or
// the pipe is closed, and the test can wait for how far the reader has got.
class Pipe {
public:
    void write(const Bytes& bytes) {
        std::lock_guard hold(core_->mutex);
        core_->bytes.insert(core_->bytes.end(), bytes.begin(), bytes.end());
        core_->changed.notify_all();
    }
    void close() {
        std::lock_guard hold(core_->mutex);
        core_->closed = true;
        core_->changed.notify_all();
    }
    // Waits until a read waits for bytes.
    void wait_until_reading() {
        std::unique_lock hold(core_->mutex);
        core_->changed.wait(hold, [&] { return core_->reading; });
    }
    void wait_until_taken(std::size_t n) {
        std::unique_lock hold(core_->mutex);
        core_->changed.wait(hold, [&] { return core_->taken >= n; });
    }
    std::size_t taken() {
        std::lock_guard hold(core_->mutex);
        return core_->taken;
    }
    FramesLink link() { return FramesLink{std::make_unique<Reader>(core_), W, H}; }

private:
    struct Core {
        std::mutex mutex;
        std::condition_variable changed;
        std::deque<std::uint8_t> bytes;
        std::size_t taken = 0;
        bool reading = false;
        bool closed = false;
    };
    class Reader final : public ByteReader {
    public:
        explicit Reader(std::shared_ptr<Core> core) : core_(std::move(core)) {}
        Result<std::size_t> read(std::span<std::uint8_t> buffer) override {
            std::unique_lock hold(core_->mutex);
            core_->reading = true;
            core_->changed.notify_all();
            core_->changed.wait(hold, [&] { return !core_->bytes.empty() || core_->closed; });
            core_->reading = false;
            std::size_t n = std::min(buffer.size(), core_->bytes.size());
            std::copy_n(core_->bytes.begin(), n, buffer.begin());
            core_->bytes.erase(core_->bytes.begin(), core_->bytes.begin() + n);
            core_->taken += n;
            core_->changed.notify_all();
            return n;
        }

    private:
        std::shared_ptr<Core> core_;
    };
    std::shared_ptr<Core> core_ = std::make_shared<Core>();
};

// A capture whose steps the test scripts; a step waits until one is given.
class ScriptedCapture {
public:
    using Step = Result<std::optional<CapturedFrame>>;

    void give_nothing() { give(Step{std::optional<CapturedFrame>{}}); }
    void give(Step step) {
        std::lock_guard hold(core_->mutex);
        core_->steps.push_back(std::move(step));
        core_->changed.notify_all();
    }
    // Waits until every given step has been taken and the next is asked for.
    void wait_until_asked() {
        std::unique_lock hold(core_->mutex);
        core_->changed.wait(hold, [&] { return core_->steps.empty() && core_->asking; });
    }
    std::vector<std::chrono::nanoseconds> waits() {
        std::lock_guard hold(core_->mutex);
        return core_->waits;
    }
    std::unique_ptr<CaptureSource> source(std::uint16_t w, std::uint16_t h) {
        return std::make_unique<Source>(core_, w, h);
    }

private:
    struct Core {
        std::mutex mutex;
        std::condition_variable changed;
        std::deque<Step> steps;
        std::vector<std::chrono::nanoseconds> waits;
        bool asking = false;
    };
    class Source final : public CaptureSource {
    public:
        Source(std::shared_ptr<Core> core, std::uint16_t w, std::uint16_t h)
            : core_(std::move(core)), w_(w), h_(h) {}
        std::uint16_t width() const override { return w_; }
        std::uint16_t height() const override { return h_; }
        Step step(std::chrono::nanoseconds wait) override {
            std::unique_lock hold(core_->mutex);
            core_->waits.push_back(wait);
            core_->asking = true;
            core_->changed.notify_all();
            core_->changed.wait(hold, [&] { return !core_->steps.empty(); });
            core_->asking = false;
            Step s = std::move(core_->steps.front());
            core_->steps.pop_front();
            core_->changed.notify_all();
            return s;
        }

    private:
        std::shared_ptr<Core> core_;
        std::uint16_t w_, h_;
    };
    std::shared_ptr<Core> core_ = std::make_shared<Core>();
};

// A frame whose pixel at (x, y) holds x, y, the seed and 0xFF.
CapturedFrame frame(std::uint16_t w, std::uint16_t h, std::vector<Rect> rects, std::uint8_t seed) {
    CapturedFrame f;
    f.width = w;
    f.height = h;
    f.row_pitch = std::uint64_t{w} * 4;
    f.rects = std::move(rects);
    std::vector<std::uint8_t> pixels;
    for (std::size_t y = 0; y < h; ++y) {
        for (std::size_t x = 0; x < w; ++x) {
            pixels.insert(pixels.end(),
                          {static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y), seed, 0xFF});
        }
    }
    f.pixels = FramePixels(std::move(pixels));
    return f;
}

// ---- the channel ----------------------------------------------------------------

TEST(DisplayChannel, QueuedUpdatesAreGivenAfterTheSenderHasGoneThenNone) {
    DisplayChannel ch = display_channel(8);
    for (std::uint8_t i = 1; i <= 3; ++i) {
        ASSERT_TRUE(ch.sender.send(update_of(i)));
    }
    { UpdateSender gone = std::move(ch.sender); }
    for (std::uint8_t i = 1; i <= 3; ++i) {
        auto got = next(*ch.updates);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->x, i);
    }
    EXPECT_FALSE(next(*ch.updates));
    EXPECT_FALSE(next(*ch.updates));
}

TEST(DisplayChannel, DroppingTheStreamReleasesASendBlockedOnAFullChannel) {
    DisplayChannel ch = display_channel(DISPLAY_CHANNEL_CAPACITY);
    for (std::uint8_t i = 0; i < DISPLAY_CHANNEL_CAPACITY; ++i) {
        ASSERT_TRUE(ch.sender.send(update_of(i)));
    }
    std::atomic<bool> returned{false};
    bool sent = true;
    std::thread pump([&] {
        sent = ch.sender.send(update_of(99));
        returned = true;
    });
    // Nothing to wait on for "blocked": give the send time to get there.
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(returned) << "a send into a full channel did not wait";
    EXPECT_FALSE(ch.sender.closed());
    ch.updates.reset();
    pump.join();
    EXPECT_FALSE(sent);
    EXPECT_TRUE(ch.sender.closed());
    EXPECT_FALSE(ch.sender.send(update_of(1)));
}

TEST(DisplayChannel, AWaitLeavesItsThreadFreeAndResumesOnIt) {
    DisplayChannel ch = display_channel(8);
    asio::io_context io;
    std::thread sender;
    std::optional<rdp::BitmapUpdate> got;
    std::thread::id resumed_on;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            got = co_await ch.updates->next_update();
            resumed_on = std::this_thread::get_id();
        },
        asio::detached);
    // Runs only if the wait above did not hold the thread.
    asio::post(io, [&] { sender = std::thread([&] { ch.sender.send(update_of(7)); }); });
    io.run();
    sender.join();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->x, 7);
    EXPECT_EQ(resumed_on, std::this_thread::get_id());
}

TEST(DisplayChannel, ACancelledWaitEndsAbortedAndTakesNothing) {
    DisplayChannel ch = display_channel(8);
    asio::io_context io;
    asio::cancellation_signal cancel;
    std::exception_ptr ended;
    bool done = false;
    asio::co_spawn(io, ch.updates->next_update(),
                   asio::bind_cancellation_slot(
                       cancel.slot(), [&](std::exception_ptr e, std::optional<rdp::BitmapUpdate>) {
                           ended = e;
                           done = true;
                       }));
    io.poll();
    ASSERT_FALSE(done);
    cancel.emit(asio::cancellation_type::terminal);
    io.run();
    ASSERT_TRUE(done);
    ASSERT_TRUE(ended);
    try {
        std::rethrow_exception(ended);
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), asio::error::operation_aborted);
    }
    ASSERT_TRUE(ch.sender.send(update_of(5)));
    auto got = next(*ch.updates);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->x, 5);
}

asio::awaitable<void> hold_and_wait(std::unique_ptr<rdp::DisplayUpdates> stream) {
    co_await stream->next_update();
}

TEST(DisplayChannel, AWaitPendingWhenItsRuntimeGoesTakesItsStreamAlong) {
    DisplayChannel ch = display_channel(8);
    {
        asio::io_context io;
        asio::co_spawn(io, hold_and_wait(std::move(ch.updates)), asio::detached);
        io.poll();
        EXPECT_FALSE(ch.sender.closed());
    }
    EXPECT_TRUE(ch.sender.closed());
    EXPECT_FALSE(ch.sender.send(update_of(1)));
}

// ---- the helper-fed display ---------------------------------------------------------

TEST(HelperDisplay, AStreamBeforeAnyPictureBeginsWithThatPicturesParts) {
    Pipe pipe;
    HelperDisplay display(pipe.link());
    EXPECT_EQ(display.size(), (rdp::DesktopSize{W, H}));
    EXPECT_EQ(display.request_initial_size({1920, 1080}), (rdp::DesktopSize{W, H}));

    auto stream = display.updates();
    ASSERT_TRUE(stream) << stream.error().report();
    std::vector<Part> parts = {part({0, 0, 4, 4}, 1), part({60, 40, 4, 8}, 2)};
    pipe.write(encode_frame_message(NoChange{}));
    pipe.write(picture(parts));
    expect_update(next(**stream), parts[0]);
    expect_update(next(**stream), parts[1]);
    pipe.close();
    EXPECT_FALSE(next(**stream));
}

TEST(HelperDisplay, TheNextStreamWaitsForTheLastPumpAndStartsWithTheKeptPicture) {
    Pipe pipe;
    HelperDisplay display(pipe.link());
    auto first = display.updates();
    ASSERT_TRUE(first);
    Part a = part({0, 0, 8, 8}, 10);
    pipe.write(picture({a}));
    expect_update(next(**first), a);

    // Started while the first pump still holds the source.
    auto second = display.updates();
    ASSERT_TRUE(second);
    Part b = part({4, 4, 8, 8}, 20);
    pipe.write(picture({b}));
    expect_update(next(**first), b);

    first->reset();
    // The first pump sees its stream closed at the next no-change.
    pipe.write(encode_frame_message(NoChange{}));
    expect_update(next(**second), kept_picture({a, b}));
    Part c = part({10, 0, 2, 2}, 30);
    pipe.write(picture({c}));
    expect_update(next(**second), c);
    pipe.close();
    EXPECT_FALSE(next(**second));
}

// A stream dropped before a picture's first send, or while its pump is
// blocked on the full channel: the rest of the picture is pasted, not sent,
// and the pump ends after it without reading further.
TEST(HelperDisplay, AFailedSendStopsSendingButThePictureIsStillPasted) {
    for (bool while_blocked : {false, true}) {
        SCOPED_TRACE(while_blocked ? "dropped while blocked" : "dropped before the picture");
        Pipe pipe;
        HelperDisplay display(pipe.link());
        auto first = display.updates();
        ASSERT_TRUE(first);
        pipe.wait_until_reading();

        std::vector<Part> parts;
        for (std::uint8_t i = 0; i < DISPLAY_CHANNEL_CAPACITY + 4; ++i) {
            parts.push_back(part({static_cast<std::uint16_t>(i * 2), i, 2, 1}, i));
        }
        Bytes x = picture(parts);
        Part after = part({0, 40, 4, 4}, 99);
        if (while_blocked) {
            pipe.write(x);
            pipe.write(picture({after}));
            pipe.wait_until_taken(x.size());
            // Nothing to wait on for "blocked in its send": give it time to
            // read further if it would.
            std::this_thread::sleep_for(100ms);
            EXPECT_EQ(pipe.taken(), x.size()) << "the pump read on past a full channel";
            first->reset();
        } else {
            first->reset();
            pipe.write(x);
            pipe.write(picture({after}));
        }
        auto second = display.updates();
        ASSERT_TRUE(second);
        expect_update(next(**second), kept_picture(parts));
        expect_update(next(**second), after);
        pipe.close();
        EXPECT_FALSE(next(**second));
    }
}

TEST(HelperDisplay, TheSourcesEndEndsEveryLaterStream) {
    Part p = part({1, 2, 3, 4}, 7);
    Bytes good = picture({p});
    Bytes cut_short(good.begin(), good.end() - 1);
    struct Case {
        const char* name;
        Bytes after;
        std::optional<std::string> read_error;
    };
    const Case cases[] = {
        {"the end of the pipe", {}, {}},
        {"a read error", {}, "the pipe has been ended (os error 109)"},
        {"a second Hello", encode_frame_message(Hello{LINK_VERSION, W, H}), {}},
        {"a message cut short", cut_short, {}},
        {"a part outside the screen", picture({part({W, 0, 1, 1}, 1)}), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes bytes = good;
        bytes.insert(bytes.end(), c.after.begin(), c.after.end());
        auto reader = std::make_unique<testing::ScriptedReader>(bytes);
        reader->final_error_ = c.read_error;
        HelperDisplay display(FramesLink{std::move(reader), W, H});
        auto stream = display.updates();
        ASSERT_TRUE(stream);
        // What was sent before the end is still given, then none.
        expect_update(next(**stream), p);
        EXPECT_FALSE(next(**stream));
        for (int again = 0; again < 2; ++again) {
            auto refused = display.updates();
            ASSERT_FALSE(refused);
            EXPECT_EQ(refused.error().message(), "the screen's source has ended");
        }
    }
}

// Runs everything on an io_context, but what another thread hands it (the
// wake-up of a waiting stream) first passes `on_wake`, on that thread.
class WatchedExecutor {
public:
    WatchedExecutor(asio::io_context& io, const std::function<void()>& on_wake)
        : io_(&io), on_wake_(&on_wake), owner_(std::this_thread::get_id()) {}

    asio::execution_context& query(asio::execution::context_t) const noexcept { return *io_; }
    WatchedExecutor require(asio::execution::blocking_t::never_t) const { return *this; }
    template <typename F> void execute(F&& f) const {
        if (std::this_thread::get_id() != owner_) {
            (*on_wake_)();
        }
        asio::execution::execute(
            asio::require(io_->get_executor(), asio::execution::blocking.never),
            std::forward<F>(f));
    }
    friend bool operator==(const WatchedExecutor& a, const WatchedExecutor& b) noexcept {
        return a.io_ == b.io_;
    }
    friend bool operator!=(const WatchedExecutor& a, const WatchedExecutor& b) noexcept {
        return !(a == b);
    }

private:
    asio::io_context* io_;
    const std::function<void()>* on_wake_;
    std::thread::id owner_;
};

TEST(Pump, FreesTheSourceBeforeItEndsItsStream) {
    Pipe pipe;
    auto state = std::make_shared<SourceState>(W, H, pipe.link());
    auto ended = std::make_shared<std::atomic<bool>>(false);
    DisplayChannel ch = display_channel();
    std::thread(pump_frames, state, std::move(ch.sender), ended).detach();

    // Looked at from a third thread at the moment the pump lets the stream end.
    int wakes = 0;
    bool free_at_wake = false;
    const std::function<void()> on_wake = [&] {
        ++wakes;
        free_at_wake = std::async(std::launch::async, [&] {
                           bool taken = state->lock.try_lock();
                           if (taken) {
                               state->lock.unlock();
                           }
                           return taken;
                       }).get();
    };
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::optional<std::optional<rdp::BitmapUpdate>> got;
    asio::co_spawn(WatchedExecutor(io, on_wake), ch.updates->next_update(),
                   [&](std::exception_ptr, std::optional<rdp::BitmapUpdate> u) {
                       got = std::move(u);
                       work.reset();
                   });
    io.poll();
    pipe.wait_until_reading();
    pipe.close();
    io.run();
    ASSERT_TRUE(got);
    EXPECT_FALSE(*got);
    EXPECT_TRUE(*ended);
    ASSERT_EQ(wakes, 1);
    EXPECT_TRUE(free_at_wake) << "the stream ended while its pump held the source";
    EXPECT_FALSE(state->poisoned);
}

// A pump that fails with an exception frees the source with the poisoned mark
// and ends its stream; the next pump takes the source as it is.
TEST(Pump, AFailingPumpLeavesTheSourcePoisonedAndTheNextTakesIt) {
    class FaultyCapture final : public CaptureSource {
    public:
        explicit FaultyCapture(int& steps) : steps_(steps) {}
        std::uint16_t width() const override { return W; }
        std::uint16_t height() const override { return H; }
        Result<std::optional<CapturedFrame>> step(std::chrono::nanoseconds) override {
            if (++steps_ == 1) {
                throw std::runtime_error("a fault in the capture");
            }
            return std::unexpected(Error("the screen went away"));
        }

    private:
        int& steps_;
    };
    int steps = 0;
    auto state = std::make_shared<SourceState>(W, H, std::make_unique<FaultyCapture>(steps));
    auto ended = std::make_shared<std::atomic<bool>>(false);

    DisplayChannel first = display_channel();
    EXPECT_THROW(pump_frames(state, std::move(first.sender), ended), std::runtime_error);
    EXPECT_TRUE(state->poisoned);
    EXPECT_FALSE(*ended);
    EXPECT_FALSE(next(*first.updates));

    DisplayChannel second = display_channel();
    pump_frames(state, std::move(second.sender), ended);
    EXPECT_EQ(steps, 2);
    EXPECT_TRUE(*ended);
    EXPECT_FALSE(next(*second.updates));
}

// ---- the local display ----------------------------------------------------------

TEST(LocalDisplay, CutsEachCaptureAsItIsThenEndsOnACaptureError) {
    constexpr std::uint16_t w = 30;
    constexpr std::uint16_t h = 20;
    using Step = ScriptedCapture::Step;
    ScriptedCapture capture;
    LocalDisplay display(capture.source(w, h));
    EXPECT_EQ(display.size(), (rdp::DesktopSize{w, h}));

    auto first = display.updates();
    ASSERT_TRUE(first);
    // Two rectangles of two thirds of the screen each: kept as two parts, where
    // the helper's rule would send the whole screen.
    CapturedFrame f1 = frame(w, h, {{0, 0, 20, 20}, {10, 0, 20, 20}}, 1);
    std::vector<Part> parts1 = cut_rects(f1);
    ASSERT_EQ(parts1.size(), 2u);
    capture.give_nothing();
    capture.give(Step{std::move(f1)});
    expect_update(next(**first), parts1[0]);
    expect_update(next(**first), parts1[1]);

    auto second = display.updates();
    ASSERT_TRUE(second);
    first->reset();
    // The first pump ends at the next capture with nothing new.
    capture.give_nothing();
    expect_update(next(**second), kept_picture(parts1, w, h));
    CapturedFrame f2 = frame(w, h, {{5, 5, 3, 3}}, 2);
    std::vector<Part> parts2 = cut_rects(f2);
    capture.give(Step{std::move(f2)});
    expect_update(next(**second), parts2[0]);

    capture.wait_until_asked();
    capture.give(std::unexpected(Error("the screen went away")));
    EXPECT_FALSE(next(**second));
    auto refused = display.updates();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "the screen's source has ended");
    for (auto wait : capture.waits()) {
        EXPECT_EQ(wait, LOCAL_CAPTURE_WAIT);
    }
}

// An exception that escapes a pump's thread (a picture too big to allocate)
// ends only that pump: the process goes on, its stream ends, and the next
// stream's pump takes the source as it is.
TEST(LocalDisplay, AFaultInAPumpThreadEndsOnlyThatPump) {
    class FaultyCapture final : public CaptureSource {
    public:
        std::uint16_t width() const override { return W; }
        std::uint16_t height() const override { return H; }
        Result<std::optional<CapturedFrame>> step(std::chrono::nanoseconds) override {
            ++steps_;
            if (steps_ == 1) {
                throw std::bad_alloc();
            }
            if (steps_ == 2) {
                return frame(W, H, {{1, 2, 3, 4}}, 9);
            }
            std::this_thread::sleep_for(1ms);
            return std::optional<CapturedFrame>{};
        }

    private:
        int steps_ = 0;
    };
    LocalDisplay display(std::make_unique<FaultyCapture>());
    auto first = display.updates();
    ASSERT_TRUE(first);
    EXPECT_FALSE(next(**first));

    auto second = display.updates();
    ASSERT_TRUE(second);
    expect_update(next(**second), cut_rects(frame(W, H, {{1, 2, 3, 4}}, 9))[0]);
}

} // namespace
} // namespace qhr
