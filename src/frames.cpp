#include "frames.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <span>
#include <system_error>
#include <thread>
#include <utility>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/error.hpp>
#include <asio/execution/context.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/execution_context.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/thread.hpp"

namespace qhr {

std::vector<Rect> clip_to_frame(const CapturedFrame& frame, std::span<const Rect> rects) {
    std::vector<Rect> clipped;
    const std::size_t width = frame.width;
    const std::uint64_t pitch = frame.row_pitch;
    if (frame.width == 0 || frame.height == 0 || pitch < width * 4) {
        return clipped;
    }
    // A buffer shorter than the frame says is clipped to the rows it holds.
    const std::size_t rows = static_cast<std::size_t>(
        std::min<std::uint64_t>(frame.height, frame.pixels.size() / pitch));
    clipped.reserve(rects.size());
    for (const Rect& r : rects) {
        const std::size_t x = std::min<std::size_t>(r.x, width);
        const std::size_t y = std::min<std::size_t>(r.y, rows);
        const std::size_t w = std::min<std::size_t>(r.width, width - x);
        const std::size_t h = std::min<std::size_t>(r.height, rows - y);
        if (w != 0 && h != 0) {
            clipped.push_back(Rect{static_cast<std::uint16_t>(x), static_cast<std::uint16_t>(y),
                                   static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h)});
        }
    }
    return clipped;
}

namespace {

// The pixels of rectangles already clipped to the frame.
std::vector<Part> copy_out(const CapturedFrame& frame, std::span<const Rect> clipped) {
    std::vector<Part> parts;
    parts.reserve(clipped.size());
    for (const Rect& r : clipped) {
        Part& part = parts.emplace_back();
        part.rect = r;
        const std::size_t row_bytes = std::size_t{r.width} * 4;
        // Appended row by row into reserved room: one pass over the bytes.
        part.pixels.reserve(row_bytes * r.height);
        const std::uint8_t* from = frame.pixels.data() + r.y * frame.row_pitch + r.x * 4;
        for (std::size_t row = 0; row < r.height; ++row) {
            part.pixels.insert(part.pixels.end(), from, from + row_bytes);
            from += frame.row_pitch;
        }
    }
    return parts;
}

} // namespace

std::vector<Part> cut_rects(const CapturedFrame& frame) {
    return copy_out(frame, clip_to_frame(frame, frame.rects));
}

std::vector<Rect> update_rects(const CapturedFrame& frame, std::uint16_t width,
                               std::uint16_t height) {
    std::vector<Rect> rects = clip_to_frame(frame, frame.rects);
    if (rects.empty()) {
        return rects;
    }
    std::uint64_t bytes = 0;
    for (const Rect& r : rects) {
        bytes += std::uint64_t{r.width} * r.height * 4;
    }
    if (rects.size() > MAX_PARTS || bytes > std::uint64_t{width} * height * 4) {
        const Rect whole{0, 0, width, height};
        return clip_to_frame(frame, std::span(&whole, 1));
    }
    return rects;
}

std::vector<Part> frame_updates(const CapturedFrame& frame, std::uint16_t width,
                                std::uint16_t height) {
    return copy_out(frame, update_rects(frame, width, height));
}

bool apply_part(FullFrame& full, const Part& part) {
    const std::size_t x = part.rect.x;
    const std::size_t y = part.rect.y;
    const std::size_t w = part.rect.width;
    const std::size_t h = part.rect.height;
    if (w == 0 || h == 0 || x + w > full.width || y + h > full.height ||
        part.pixels.size() != w * h * 4) {
        return false;
    }
    if (full.pixels.empty()) {
        full.pixels.assign(full.width * full.height * 4, 0);
    }
    const std::size_t row_bytes = w * 4;
    const std::size_t pitch = full.width * 4;
    const std::uint8_t* from = part.pixels.data();
    std::uint8_t* to = full.pixels.data() + y * pitch + x * 4;
    for (std::size_t row = 0; row < h; ++row) {
        std::memcpy(to, from, row_bytes);
        from += row_bytes;
        to += pitch;
    }
    return true;
}

std::optional<Part> full_frame_update(const FullFrame& full) {
    if (full.pixels.empty()) {
        return std::nullopt;
    }
    return Part{
        Rect{0, 0, static_cast<std::uint16_t>(full.width), static_cast<std::uint16_t>(full.height)},
        full.pixels};
}

std::optional<rdp::BitmapUpdate> to_bitmap_update(Part&& part) {
    const std::size_t w = part.rect.width;
    const std::size_t h = part.rect.height;
    if (w == 0 || h == 0 || part.pixels.size() != w * h * 4) {
        Part dropped = std::move(part);
        return std::nullopt;
    }
    rdp::BitmapUpdate update;
    update.x = part.rect.x;
    update.y = part.rect.y;
    update.width = part.rect.width;
    update.height = part.rect.height;
    update.format = rdp::PIXEL_FORMAT_BGRA32;
    update.data = std::move(part.pixels);
    update.stride = w * 4;
    return update;
}

// ---- the display channel -------------------------------------------------------

// A receiver's await, suspended until an update comes, the sending end goes or
// the await is cancelled.
class UpdateWaiter {
public:
    explicit UpdateWaiter(asio::execution_context& context) : context(&context) {}
    virtual ~UpdateWaiter() = default;
    // Hands the completion to the awaiting side's executor; never runs it here.
    // Called with the channel's lock held, so that the runtime's shutdown
    // cannot pass between taking the waiter and posting its completion.
    virtual void complete(std::error_code ec) = 0;

    // The runtime the await belongs to.
    asio::execution_context* const context;
};

struct UpdateChannel {
    explicit UpdateChannel(std::size_t room) : capacity(std::max<std::size_t>(room, 1)) {}

    std::mutex mutex;
    // Signalled when an update is taken and when the receiving end goes.
    std::condition_variable room;
    std::deque<rdp::BitmapUpdate> queue;
    const std::size_t capacity;
    bool sender_gone = false;
    bool receiver_gone = false;
    std::unique_ptr<UpdateWaiter> waiter;
};

namespace {

template <typename Handler> class HandlerWaiter final : public UpdateWaiter {
    using WorkExecutor =
        std::decay_t<decltype(asio::prefer(asio::get_associated_executor(std::declval<Handler&>()),
                                           asio::execution::outstanding_work.tracked))>;

public:
    explicit HandlerWaiter(Handler handler)
        : UpdateWaiter(
              asio::query(asio::get_associated_executor(handler), asio::execution::context)),
          handler_(std::move(handler)),
          // A pending await keeps its runtime running, as any I/O would.
          work_(asio::prefer(asio::get_associated_executor(handler_),
                             asio::execution::outstanding_work.tracked)) {}

    asio::associated_cancellation_slot_t<Handler> slot() {
        return asio::get_associated_cancellation_slot(handler_);
    }

    void complete(std::error_code ec) override {
        // The work is handed to the posted completion and so ends on the
        // runtime's own thread: ended here, on the sender's thread, it could
        // let the runtime finish and be destroyed while the sender was still
        // inside it.
        auto runtime = asio::prefer(work_, asio::execution::outstanding_work.untracked);
        asio::post(runtime, [handler = std::move(handler_), work = std::move(work_), ec]() mutable {
            // The slot belongs to the awaiting side: cleared there, before it
            // moves on to its next operation.
            asio::get_associated_cancellation_slot(handler).clear();
            std::move(handler)(ec);
        });
    }

private:
    Handler handler_;
    WorkExecutor work_;
};

// Completes the channel's waiter, if any; the channel's lock is held.
void wake(UpdateChannel& channel, std::error_code ec) {
    if (std::unique_ptr<UpdateWaiter> waiter = std::move(channel.waiter)) {
        waiter->complete(ec);
    }
}

// Ends a suspended await; what is queued stays for the next one.
struct CancelWait {
    std::shared_ptr<UpdateChannel> channel;
    void operator()(asio::cancellation_type type) {
        if (type == asio::cancellation_type::none) {
            return;
        }
        std::lock_guard hold(channel->mutex);
        wake(*channel, asio::error::operation_aborted);
    }
};

// The awaits of a runtime still suspended when it shuts down go with it, as its
// own pending operations do: the awaiting coroutines are destroyed, and with
// them the streams they hold, so the pumps find their channels closed.
class PendingWaits final : public asio::execution_context::service {
public:
    static inline asio::execution_context::id id;

    explicit PendingWaits(asio::execution_context& context)
        : asio::execution_context::service(context) {}

    void track(const std::shared_ptr<UpdateChannel>& channel) {
        std::lock_guard hold(mutex_);
        std::erase_if(channels_, [&](const std::weak_ptr<UpdateChannel>& c) {
            return c.expired() || (!c.owner_before(channel) && !channel.owner_before(c));
        });
        channels_.push_back(channel);
    }

private:
    void shutdown() override {
        std::vector<std::weak_ptr<UpdateChannel>> channels;
        {
            std::lock_guard hold(mutex_);
            channels.swap(channels_);
        }
        for (const auto& weak : channels) {
            std::shared_ptr<UpdateChannel> channel = weak.lock();
            if (!channel) {
                continue;
            }
            std::unique_ptr<UpdateWaiter> waiter;
            {
                std::lock_guard hold(channel->mutex);
                if (channel->waiter && channel->waiter->context == &context()) {
                    waiter = std::move(channel->waiter);
                }
            }
            // Destroyed without the lock: the coroutine's end drops its stream,
            // which takes the lock.
            waiter.reset();
        }
    }

    std::mutex mutex_;
    std::vector<std::weak_ptr<UpdateChannel>> channels_;
};

// Completes at once when something is queued or the sending end has gone;
// otherwise when either happens, or with operation_aborted on cancellation.
template <typename Token>
auto async_wait_update(std::shared_ptr<UpdateChannel> channel, Token&& token) {
    return asio::async_initiate<Token, void(std::error_code)>(
        [channel](auto handler) {
            auto waiter = std::make_unique<HandlerWaiter<decltype(handler)>>(std::move(handler));
            {
                std::lock_guard hold(channel->mutex);
                if (channel->queue.empty() && !channel->sender_gone) {
                    auto slot = waiter->slot();
                    if (slot.is_connected()) {
                        slot.template emplace<CancelWait>(CancelWait{channel});
                    }
                    asio::use_service<PendingWaits>(*waiter->context).track(channel);
                    channel->waiter = std::move(waiter);
                    return;
                }
                waiter->complete({});
            }
        },
        token);
}

class ChannelUpdates final : public rdp::DisplayUpdates {
public:
    explicit ChannelUpdates(std::shared_ptr<UpdateChannel> channel)
        : channel_(std::move(channel)) {}

    ~ChannelUpdates() override {
        std::deque<rdp::BitmapUpdate> dropped;
        {
            std::lock_guard hold(channel_->mutex);
            channel_->receiver_gone = true;
            dropped.swap(channel_->queue);
            wake(*channel_, asio::error::operation_aborted);
        }
        // A sender blocked for room fails now.
        channel_->room.notify_all();
    }

    asio::awaitable<std::optional<rdp::BitmapUpdate>> next_update() override {
        // Only the channel is used after a wake-up: the stream may be gone.
        std::shared_ptr<UpdateChannel> channel = channel_;
        for (;;) {
            {
                std::lock_guard hold(channel->mutex);
                if (!channel->queue.empty()) {
                    rdp::BitmapUpdate update = std::move(channel->queue.front());
                    channel->queue.pop_front();
                    channel->room.notify_one();
                    co_return std::move(update);
                }
                if (channel->sender_gone) {
                    co_return std::nullopt;
                }
            }
            co_await async_wait_update(channel, asio::use_awaitable);
        }
    }

private:
    std::shared_ptr<UpdateChannel> channel_;
};

} // namespace

UpdateSender::UpdateSender(std::shared_ptr<UpdateChannel> channel) : channel_(std::move(channel)) {}

UpdateSender& UpdateSender::operator=(UpdateSender&& other) noexcept {
    if (this != &other) {
        drop();
        channel_ = std::move(other.channel_);
    }
    return *this;
}

UpdateSender::~UpdateSender() {
    drop();
}

void UpdateSender::drop() {
    if (!channel_) {
        return;
    }
    {
        std::lock_guard hold(channel_->mutex);
        channel_->sender_gone = true;
        wake(*channel_, {});
    }
    channel_.reset();
}

bool UpdateSender::send(rdp::BitmapUpdate update) {
    std::unique_lock hold(channel_->mutex);
    channel_->room.wait(hold, [&] {
        return channel_->receiver_gone || channel_->queue.size() < channel_->capacity;
    });
    if (channel_->receiver_gone) {
        return false;
    }
    channel_->queue.push_back(std::move(update));
    wake(*channel_, {});
    return true;
}

bool UpdateSender::closed() const {
    std::lock_guard hold(channel_->mutex);
    return channel_->receiver_gone;
}

DisplayChannel display_channel(std::size_t capacity) {
    auto channel = std::make_shared<UpdateChannel>(capacity);
    return DisplayChannel{UpdateSender(channel), std::make_unique<ChannelUpdates>(channel)};
}

// ---- sources and pumps --------------------------------------------------------

SourceState::SourceState(std::size_t width, std::size_t height, Source from)
    : full{{}, width, height}, source(std::move(from)) {}

namespace {

// The capture a local display owns, seen as the frames loop sees one.
class OwnedCapture final : public CaptureSource {
public:
    explicit OwnedCapture(Capture capture) : capture_(std::move(capture)) {}
    std::uint16_t width() const override { return capture_.width(); }
    std::uint16_t height() const override { return capture_.height(); }
    Result<std::optional<CapturedFrame>> step(std::chrono::nanoseconds wait) override {
        return capture_step(capture_, wait);
    }

private:
    Capture capture_;
};

// The source lock for a pump's whole life; a pump that fails while holding
// it leaves the poisoned mark.
class PumpLock {
public:
    explicit PumpLock(SourceState& state)
        : state_(state), hold_(state.lock), failing_at_start_(std::uncaught_exceptions()) {}
    PumpLock(const PumpLock&) = delete;
    PumpLock& operator=(const PumpLock&) = delete;
    ~PumpLock() {
        if (std::uncaught_exceptions() > failing_at_start_) {
            state_.poisoned = true;
        }
    }

private:
    SourceState& state_;
    std::unique_lock<std::mutex> hold_;
    int failing_at_start_;
};

// One read of the source: an error, nothing new, or parts to paste and send.
Result<std::optional<std::vector<Part>>> read_source(SourceState::Source& source) {
    if (auto* capture = std::get_if<std::unique_ptr<CaptureSource>>(&source)) {
        return capture_parts(**capture, LOCAL_CAPTURE_WAIT);
    }
    FramesLink& link = std::get<FramesLink>(source);
    // With the screen given, a second Hello is an error of the reader.
    std::optional<FrameMessage> message =
        QHR_TRY(read_frame_message(*link.pipe, LinkScreen{link.width, link.height}));
    if (!message) {
        return fail("the helper is gone");
    }
    if (auto* picture = std::get_if<Picture>(&*message)) {
        return std::move(picture->parts);
    }
    if (std::holds_alternative<NoChange>(*message)) {
        return std::nullopt;
    }
    return fail("a Hello after the first");
}

void run_pump(SourceState& state, UpdateSender& sender, std::atomic<bool>& ended) {
    if (sender.closed() || ended.load()) {
        return;
    }
    if (std::optional<Part> whole = full_frame_update(state.full)) {
        if (auto update = to_bitmap_update(std::move(*whole))) {
            if (!sender.send(std::move(*update))) {
                return;
            }
        }
    }
    for (;;) {
        auto read = read_source(state.source);
        if (!read) {
            // The source's errors end it for every later stream; they are
            // not reported.
            ended.exchange(true);
            return;
        }
        if (!*read) {
            if (sender.closed()) {
                return;
            }
            continue;
        }
        bool sending = true;
        for (Part& part : **read) {
            // Pasted whatever happens to the stream, so the kept picture
            // stays whole for the next one.
            if (!apply_part(state.full, part) || !sending) {
                continue;
            }
            if (auto update = to_bitmap_update(std::move(part))) {
                sending = sender.send(std::move(*update));
            }
        }
        if (!sending) {
            return;
        }
    }
}

// A pump's thread: a fault that escapes the pump (a picture too big to
// allocate, say) ends that pump alone, not the process. Its lock was marked
// poisoned on the way out, so the next stream's pump takes the source as it is.
void pump_thread(std::shared_ptr<SourceState> state, UpdateSender sender, EndedFlag ended) {
    try {
        pump_frames(std::move(state), std::move(sender), std::move(ended));
    } catch (...) {
    }
}

Result<std::unique_ptr<rdp::DisplayUpdates>> start_stream(const std::shared_ptr<SourceState>& state,
                                                          const EndedFlag& ended) {
    if (ended->load()) {
        return fail("the screen's source has ended");
    }
    DisplayChannel channel = display_channel(DISPLAY_CHANNEL_CAPACITY);
    spawn_detached(pump_thread, state, std::move(channel.sender), ended);
    return std::move(channel.updates);
}

} // namespace

void pump_frames(std::shared_ptr<SourceState> state, UpdateSender sender, EndedFlag ended) {
    {
        PumpLock hold(*state);
        run_pump(*state, sender, *ended);
    }
    // The lock is free before the stream can end, so the next viewer's pump
    // may already be waiting for it.
    { UpdateSender gone = std::move(sender); }
    state.reset();
    ended.reset();
}

Result<std::optional<std::vector<Part>>> capture_parts(CaptureSource& capture,
                                                       std::chrono::nanoseconds wait) {
    std::optional<CapturedFrame> frame = QHR_TRY(capture.step(wait));
    if (!frame) {
        return std::nullopt;
    }
    // The frame's pixels go with it as soon as the parts are cut.
    return cut_rects(*frame);
}

HelperDisplay::HelperDisplay(FramesLink link)
    : ended_(std::make_shared<std::atomic<bool>>(false)), width_(link.width), height_(link.height) {
    state_ = std::make_shared<SourceState>(width_, height_, std::move(link));
}

rdp::DesktopSize HelperDisplay::size() {
    return {width_, height_};
}

Result<std::unique_ptr<rdp::DisplayUpdates>> HelperDisplay::updates() {
    return start_stream(state_, ended_);
}

LocalDisplay::LocalDisplay(Capture capture)
    : LocalDisplay(std::make_unique<OwnedCapture>(std::move(capture))) {}

LocalDisplay::LocalDisplay(std::unique_ptr<CaptureSource> capture)
    : ended_(std::make_shared<std::atomic<bool>>(false)), width_(capture->width()),
      height_(capture->height()) {
    state_ = std::make_shared<SourceState>(width_, height_, std::move(capture));
}

rdp::DesktopSize LocalDisplay::size() {
    return {width_, height_};
}

Result<std::unique_ptr<rdp::DisplayUpdates>> LocalDisplay::updates() {
    return start_stream(state_, ended_);
}

} // namespace qhr
