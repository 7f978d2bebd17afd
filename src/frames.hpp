// Frame parts: cutting a capture's changed rectangles into parts, the kept
// full picture of the screen, and the bitmap updates made from parts. The
// displays the RDP library serves: their sources, the channel that carries a
// stream's updates and the pump thread that feeds it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "link.hpp"
#include "rdp/api.hpp"
#include "windows_capture.hpp"

namespace qhr {

// The changed rectangles of the frame, clipped to the frame and to the rows
// its buffer holds, each with its own copy of the pixels, in order.
std::vector<Part> cut_rects(const CapturedFrame& frame);

// As cut_rects, but one whole-screen part in place of more than MAX_PARTS parts
// or of parts that together hold more bytes than the screen.
std::vector<Part> frame_updates(const CapturedFrame& frame, std::uint16_t width,
                                std::uint16_t height);

// The rectangles clipped to the frame and to the rows its buffer holds, those
// left empty dropped, in order: the rectangles of cut_rects' parts.
std::vector<Rect> clip_to_frame(const CapturedFrame& frame, std::span<const Rect> rects);
// The rectangles of frame_updates' parts, without their pixels.
std::vector<Rect> update_rects(const CapturedFrame& frame, std::uint16_t width,
                               std::uint16_t height);

// The latest full picture of the screen, for a viewer that has just connected.
struct FullFrame {
    // Empty until the first part is pasted, then width * height * 4 bytes.
    std::vector<std::uint8_t> pixels;
    std::size_t width = 0;
    std::size_t height = 0;
};

// Pastes the part; false (and nothing changed) when it does not fit.
bool apply_part(FullFrame& full, const Part& part);

// The whole picture as one part; none while nothing has been pasted.
std::optional<Part> full_frame_update(const FullFrame& full);

// The part's pixels moved into an update; none when the part is not well
// formed.
std::optional<rdp::BitmapUpdate> to_bitmap_update(Part&& part);

// ---- displays and their pumps ------------------------------------------------

inline constexpr std::size_t DISPLAY_CHANNEL_CAPACITY = 8;
// Each local capture waits this long for a frame; the local pump has no other
// pacing.
inline constexpr std::chrono::milliseconds LOCAL_CAPTURE_WAIT{100};

struct UpdateChannel;

// The sending end of a display channel, owned by one pump thread. Dropping it
// ends the stream once the receiver has taken what is queued.
class UpdateSender {
public:
    explicit UpdateSender(std::shared_ptr<UpdateChannel> channel);
    UpdateSender(UpdateSender&&) noexcept = default;
    UpdateSender& operator=(UpdateSender&&) noexcept;
    ~UpdateSender();

    // Blocks while the channel is full; false (the update dropped) once the
    // receiving end is gone, also when that happens during the wait.
    bool send(rdp::BitmapUpdate update);
    // Whether the receiving end is gone.
    bool closed() const;

private:
    void drop();
    std::shared_ptr<UpdateChannel> channel_;
};

// A channel with room for `capacity` updates: its sending end for a plain
// thread, its receiving end as the stream the library awaits. The stream's
// await never blocks its thread: it completes through the awaiting
// coroutine's executor, and any cancellation of the await ends it with
// operation_aborted (nothing is taken from the channel then).
struct DisplayChannel {
    UpdateSender sender;
    std::unique_ptr<rdp::DisplayUpdates> updates;
};
DisplayChannel display_channel(std::size_t capacity = DISPLAY_CHANNEL_CAPACITY);

// The state a display shares with its pumps. A pump holds `lock` for its whole
// life, so pumps run one at a time, and only that pump touches the rest.
struct SourceState {
    using Source = std::variant<FramesLink, std::unique_ptr<CaptureSource>>;

    SourceState(std::size_t width, std::size_t height, Source source);

    std::mutex lock;
    // Set when a pump failed while holding the lock; the next pump takes the
    // lock as it is (each paste leaves the picture whole).
    bool poisoned = false;
    FullFrame full;
    Source source;
};

// Shared by a display and its pumps; set once when the source fails.
using EndedFlag = std::shared_ptr<std::atomic<bool>>;

// The body of a pump thread: the kept picture first, then every part the
// source brings, pasted and sent, until the stream or the source ends.
void pump_frames(std::shared_ptr<SourceState> state, UpdateSender sender, EndedFlag ended);

// One local capture: an error, nothing new, or the changed rectangles cut into
// parts as they are (no whole-screen rule).
Result<std::optional<std::vector<Part>>> capture_parts(CaptureSource& capture,
                                                       std::chrono::nanoseconds wait);

// The screen the helper process sends on the frames pipe.
class HelperDisplay final : public rdp::DisplayHandler {
public:
    explicit HelperDisplay(FramesLink link);

    rdp::DesktopSize size() override;
    Result<std::unique_ptr<rdp::DisplayUpdates>> updates() override;

private:
    std::shared_ptr<SourceState> state_;
    EndedFlag ended_;
    std::uint16_t width_;
    std::uint16_t height_;
};

// The screen captured in this process.
class LocalDisplay final : public rdp::DisplayHandler {
public:
    explicit LocalDisplay(Capture capture);
    // A capture seen through the frames loop's interface (a scripted one in
    // tests).
    explicit LocalDisplay(std::unique_ptr<CaptureSource> capture);

    rdp::DesktopSize size() override;
    Result<std::unique_ptr<rdp::DisplayUpdates>> updates() override;

private:
    std::shared_ptr<SourceState> state_;
    EndedFlag ended_;
    std::uint16_t width_;
    std::uint16_t height_;
};

} // namespace qhr
