// Screen capture: desktop duplication on Windows, the X display on Linux.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/rect.hpp"

namespace qhr {

// Access losses in a row, without a delivered frame, after which the capture
// gives up: the 101st ends it.
inline constexpr std::uint32_t LOST_LIMIT = 100;
// The least a step sleeps while the screen is away and cannot be taken back yet.
inline constexpr std::chrono::milliseconds LOST_PAUSE{250};

// A dirty rectangle as the platform reports it: edges, right and bottom
// exclusive, possibly outside the screen.
struct DirtyRect {
    std::int32_t left = 0;
    std::int32_t top = 0;
    std::int32_t right = 0;
    std::int32_t bottom = 0;
};

// The dirty rectangles clamped to a width x height screen, empty ones dropped;
// nothing merged, sorted or de-duplicated.
std::vector<Rect> clip_dirty_rects(std::span<const DirtyRect> rects, std::uint16_t width,
                                   std::uint16_t height);

// Whether the desktop that receives input now can be opened for reading by
// this process (not while the secure desktop is up).
bool input_desktop_open();

// The pixels of a captured frame. The capture lends its own mapped image
// rather than copy it out: a frame sees that image until the capture's next
// step, and a frame still held then is first given a copy of its own, so its
// pixels never change under it. A frame is used on the thread that steps its
// capture.
class FramePixels {
public:
    struct Lease;

    FramePixels() = default;
    // Pixels the frame owns.
    explicit FramePixels(std::vector<std::uint8_t> own);
    // Pixels lent by their owner, which keeps `lease` for take_back.
    static FramePixels lend(std::span<const std::uint8_t> pixels, std::weak_ptr<Lease>& lease);
    // Called by the lender before it changes or lets go of what it lent: a
    // frame that still holds it takes a copy.
    static void take_back(std::weak_ptr<Lease>& lease);

    std::span<const std::uint8_t> bytes() const;
    const std::uint8_t* data() const { return bytes().data(); }
    std::size_t size() const { return bytes().size(); }
    std::uint8_t operator[](std::size_t i) const { return bytes()[i]; }

private:
    std::shared_ptr<Lease> lease_;
};

// What a capture step delivers, owned by the caller.
struct CapturedFrame {
    // Exactly row_pitch * height bytes, rows top to bottom, BGRA.
    FramePixels pixels;
    // The changed rectangles, in the order the step produced them.
    std::vector<Rect> rects;
    std::uint64_t row_pitch = 0;
    std::uint16_t width = 0;
    std::uint16_t height = 0;
};

// The capture's whole state; its platform half is private to the module.
class Capture {
public:
    struct State;
    explicit Capture(std::unique_ptr<State> state);
    Capture(Capture&&) noexcept;
    Capture& operator=(Capture&&) noexcept;
    ~Capture();

    std::uint16_t width() const;
    std::uint16_t height() const;
    // The desktop coordinates of the captured output's top-left corner.
    std::int32_t left() const;
    std::int32_t top() const;
    // Where the capture's log lines go; does nothing until the owner sets it.
    void set_log(std::function<void(std::string_view)> log);

    State& state() { return *state_; }

private:
    std::unique_ptr<State> state_;
};

Result<Capture> open_capture();

// One step: a frame, nothing new (no value), or an error after which the
// capture is not stepped again.
Result<std::optional<CapturedFrame>> capture_step(Capture& capture, std::chrono::nanoseconds wait);

} // namespace qhr
