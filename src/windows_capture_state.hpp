// The capture's state and the platform calls its steps make, apart from the
// platform: the step's rules (counters, losses, re-creation, the whole screen
// after a re-creation, one release per acquired frame) live in
// windows_capture.cpp and run the same over desktop duplication, the X display
// or a scripted duplication in a test.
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
#include "windows_capture.hpp"

namespace qhr {

// Status codes the step tells apart (the platform's HRESULTs).
namespace capture_status {
inline constexpr std::uint32_t INVALID_CALL = 0x887A0001;
inline constexpr std::uint32_t UNSUPPORTED = 0x887A0004;
inline constexpr std::uint32_t NOT_CURRENTLY_AVAILABLE = 0x887A0022;
inline constexpr std::uint32_t ACCESS_LOST = 0x887A0026;
inline constexpr std::uint32_t FRAME_WAIT_TIMEOUT = 0x887A0027;
inline constexpr std::uint32_t SESSION_DISCONNECTED = 0x887A0028;
inline constexpr std::uint32_t ACCESS_DENIED = 0x80070005;
inline constexpr std::uint32_t POINTER = 0x80004003;
inline constexpr std::uint32_t FAIL = 0x80004005;

constexpr bool succeeded(std::uint32_t code) {
    return (code & 0x80000000u) == 0;
}
// The failures of making the duplication after which it is tried again later.
bool is_transient(std::uint32_t code);
// The failures of acquiring a frame that mean the screen was taken away.
bool is_access_loss(std::uint32_t code);
} // namespace capture_status

// A failed platform call: its status code, for the step's decisions, and the
// error value that reports it.
struct StatusError {
    std::uint32_t code;
    Error error;
};

// What acquiring a frame tells besides its status.
struct FrameInfo {
    // 0 when the frame carries no new desktop image (only a pointer update).
    std::int64_t last_present_time = 0;
    // Bytes of dirty and move rectangles the frame carries; 0 when unknown.
    std::uint32_t total_metadata_buffer_size = 0;
};

struct AcquireOutcome {
    std::uint32_t code = 0;
    FrameInfo info;
    // Whether the frame came with its desktop image resource.
    bool has_resource = false;
};

// One desktop image, mapped for reading.
struct MappedImage {
    // row_pitch x height bytes.
    std::span<const std::uint8_t> pixels;
    std::uint64_t row_pitch = 0;
};

// One made duplication with everything it needs: the device, its context, the
// staging texture and the output duplication itself. Owns them all; dropping
// it releases them.
class Duplication {
public:
    virtual ~Duplication() = default;

    // The desktop coordinates of the output's top-left corner.
    virtual std::int32_t left() const = 0;
    virtual std::int32_t top() const = 0;
    // The output's mode size.
    virtual std::uint32_t width() const = 0;
    virtual std::uint32_t height() const = 0;

    // Waits up to timeout_ms for a frame. A success code holds the frame until
    // release_frame; a failure holds nothing. Allocates nothing on a time-out.
    virtual AcquireOutcome acquire_next_frame(std::uint32_t timeout_ms) = 0;
    // The error value of a failed acquire's code.
    virtual Error acquire_error(std::uint32_t code) { return Error::status(code); }
    // The held frame's image as a texture that can be copied.
    virtual Result<void> open_texture() = 0;
    // Fills the buffer with the held frame's dirty rectangles; gives the bytes
    // they need (which may be more than the buffer holds), or nothing when the
    // platform cannot tell them.
    virtual std::optional<std::uint32_t> dirty_rects(std::span<DirtyRect> buffer) = 0;
    // Copies the held frame's image into the staging texture and maps it: the
    // image stays readable until unmap_frame or the duplication's end.
    virtual Result<MappedImage> map_frame() = 0;
    // Lets go of the mapped image, if one is mapped.
    virtual void unmap_frame() = 0;
    // Lets go of the held frame.
    virtual void release_frame() = 0;
    // Releases the output duplication alone (the screen was taken away); the
    // device, context and staging texture stay until the next re-creation.
    virtual void drop_duplication() = 0;
};

// The calls a step makes besides those on the duplication.
class CapturePlatform {
public:
    virtual ~CapturePlatform() = default;
    virtual bool input_desktop_open() = 0;
    virtual std::expected<std::unique_ptr<Duplication>, StatusError> create_duplication() = 0;
    virtual void sleep(std::chrono::nanoseconds time) = 0;
};

struct Capture::State {
    State() = default;
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    // A frame still held keeps a copy of its pixels; the image is unmapped.
    ~State();

    std::unique_ptr<CapturePlatform> platform;
    // Device, context, staging texture and, while present, the duplication.
    std::unique_ptr<Duplication> parts;
    bool duplication_present = false;
    std::int32_t left = 0;
    std::int32_t top = 0;
    std::function<void(std::string_view)> log;
    std::uint32_t refused_in_a_row = 0;
    std::uint32_t looks = 0;
    std::uint32_t re_creations = 0;
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    bool full_frame_needed = true;
    bool lost = false;
    // The last frame's pixels, lent out of the mapped image.
    std::weak_ptr<FramePixels::Lease> lent;
};

// Opens a capture over the platform; a failure to make the first duplication
// is reported under failure_context.
Result<Capture> open_capture_on(std::unique_ptr<CapturePlatform> platform,
                                std::string_view failure_context);

// AcquireNextFrame's wait: whole milliseconds, saturated at 0xFFFFFFFF.
std::uint32_t wait_milliseconds(std::chrono::nanoseconds wait);

} // namespace qhr
