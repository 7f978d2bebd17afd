// The link between the service and the helper: the messages of the frames
// pipe (helper to service) and the input pipe (service to helper), their
// encoders and checking readers, and the loops that drive them.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/rect.hpp"
#include "byte_stream.hpp"
#include "windows_capture.hpp"

namespace qhr {

inline constexpr std::uint16_t LINK_VERSION = 1;
inline constexpr std::size_t MAX_PARTS = 4096;
inline constexpr std::uint64_t MAX_SCREEN_PIXELS = 16'777'216;
// The count and MAX_PARTS rectangles.
inline constexpr std::uint64_t PICTURE_OVERHEAD = 2 + MAX_PARTS * 8;
// The exact body of each input kind, 16 to 20 in order.
inline constexpr std::array<std::uint32_t, 5> INPUT_MAX_BODY = {4, 3, 4, 2, 8};

inline constexpr std::chrono::nanoseconds PICTURE_INTERVAL{33'000'000};
inline constexpr std::chrono::nanoseconds CAPTURE_WAIT{100'000'000};
inline constexpr std::int32_t WHEEL_LIMIT = 2400;

// Kind bytes on the wire.
inline constexpr std::uint8_t KIND_HELLO = 1;
inline constexpr std::uint8_t KIND_PICTURE = 2;
inline constexpr std::uint8_t KIND_NO_CHANGE = 3;
inline constexpr std::uint8_t KIND_KEY = 0x10;
inline constexpr std::uint8_t KIND_UNICODE = 0x11;
inline constexpr std::uint8_t KIND_MOVE = 0x12;
inline constexpr std::uint8_t KIND_BUTTON = 0x13;
inline constexpr std::uint8_t KIND_WHEEL = 0x14;

inline constexpr std::size_t HEADER_SIZE = 5;

// One rectangle of a picture with its own pixels: width * height * 4 bytes of
// BGRA, rows top to bottom without padding.
struct Part {
    Rect rect;
    std::vector<std::uint8_t> pixels;
    friend bool operator==(const Part&, const Part&) = default;
};

// Frames pipe.
struct Hello {
    std::uint16_t version = LINK_VERSION;
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    friend bool operator==(const Hello&, const Hello&) = default;
};
struct Picture {
    std::vector<Part> parts;
    friend bool operator==(const Picture&, const Picture&) = default;
};
struct NoChange {
    friend bool operator==(const NoChange&, const NoChange&) = default;
};
using FrameMessage = std::variant<Hello, Picture, NoChange>;

// Input pipe.
struct Key {
    std::uint16_t scan_code = 0;
    bool extended = false;
    bool down = false;
    friend bool operator==(const Key&, const Key&) = default;
};
struct Unicode {
    std::uint16_t unit = 0;
    bool down = false;
    friend bool operator==(const Unicode&, const Unicode&) = default;
};
struct Move {
    std::uint16_t x = 0;
    std::uint16_t y = 0;
    friend bool operator==(const Move&, const Move&) = default;
};
struct Button {
    // 0 left, 1 right, 2 middle, 3 and 4 the extra buttons.
    std::uint8_t button = 0;
    bool down = false;
    friend bool operator==(const Button&, const Button&) = default;
};
struct Wheel {
    std::int32_t vertical = 0;
    std::int32_t horizontal = 0;
    friend bool operator==(const Wheel&, const Wheel&) = default;
};
using InputMessage = std::variant<Key, Unicode, Move, Button, Wheel>;

// The screen a frames-pipe reader checks pictures against.
struct LinkScreen {
    std::uint16_t width = 0;
    std::uint16_t height = 0;
};

// A cursor over one message body; never reads past it.
class MessageReader {
public:
    explicit MessageReader(std::span<const std::uint8_t> body) : rest_(body) {}

    Result<std::uint8_t> read_u8();
    Result<std::uint16_t> read_u16();
    Result<std::uint32_t> read_u32();
    Result<bool> read_bool();
    Result<std::span<const std::uint8_t>> read_bytes(std::size_t n);
    // The body must be used up.
    Result<void> finish() const;

private:
    std::span<const std::uint8_t> rest_;
};

// The whole message, header and body, in one buffer. A picture must hold 1 to
// MAX_PARTS parts, each with width * height * 4 pixel bytes.
std::vector<std::uint8_t> encode_frame_message(const FrameMessage& message);
std::vector<std::uint8_t> encode_input_message(const InputMessage& message);
// The Picture of the frame's parts at `rects` (1 to MAX_PARTS rectangles that
// lie within the frame and the rows it holds), encoded as encode_frame_message
// encodes it, the pixels copied from the frame straight into the message.
std::vector<std::uint8_t> encode_picture(const CapturedFrame& frame, std::span<const Rect> rects);

// One checked message, or none at the end of the link (an end between two
// messages). `screen` is absent before the Hello and is the Hello's after it.
// Errors of the stream are given on unchanged. After any error the stream's
// place between messages is lost. A picture's pixels are read straight into
// its parts: no copy of the whole body is made or kept.
Result<std::optional<FrameMessage>> read_frame_message(ByteReader& pipe,
                                                       std::optional<LinkScreen> screen);
Result<std::optional<InputMessage>> read_input_message(ByteReader& pipe);

// The same over bytes in memory: the first message of `bytes`.
Result<std::optional<FrameMessage>> decode_frame_message(std::span<const std::uint8_t> bytes,
                                                         std::optional<LinkScreen> screen);
Result<std::optional<InputMessage>> decode_input_message(std::span<const std::uint8_t> bytes);

// The service's frames pipe after the helper's Hello.
struct FramesLink {
    std::unique_ptr<ByteReader> pipe;
    std::uint16_t width = 0;
    std::uint16_t height = 0;
};

// Reads the helper's first message; on failure the pipe has been closed.
Result<FramesLink> wait_for_hello(std::unique_ptr<ByteReader> pipe);

// The service's input pipe; once a write has failed, every later message is
// dropped.
struct InputWriter {
    std::unique_ptr<ByteWriter> pipe;
    bool broken = false;
};

void send_input(InputWriter& writer, const InputMessage& message);

// What the frames loop drives: the capture, seen through this so that the loop
// can run on a scripted one.
class CaptureSource {
public:
    virtual ~CaptureSource() = default;
    virtual std::uint16_t width() const = 0;
    virtual std::uint16_t height() const = 0;
    virtual Result<std::optional<CapturedFrame>> step(std::chrono::nanoseconds wait) = 0;
};

// The time the frames loop paces itself by.
class LinkClock {
public:
    using time_point = std::chrono::steady_clock::time_point;
    virtual ~LinkClock() = default;
    virtual time_point now() = 0;
    virtual void sleep_for(std::chrono::nanoseconds duration) = 0;
};

// Where the input loop injects what it reads.
class Injector {
public:
    virtual ~Injector() = default;
    virtual void send_scancode(std::uint16_t scan_code, bool extended, bool down) = 0;
    virtual void send_unicode(std::uint16_t unit, bool down) = 0;
    virtual void send_mouse_move(std::uint16_t width, std::uint16_t height, std::uint16_t x,
                                 std::uint16_t y) = 0;
    virtual void send_button(std::uint8_t button, bool down) = 0;
    virtual void send_wheel(std::int32_t vertical, std::int32_t horizontal) = 0;
};

// The injector that reaches this session's desktop.
Injector& desktop_injector();

// The helper's frames loop: the Hello, then a picture or a no-change per
// capture. It only ends with an error.
Error send_frames(CaptureSource& capture, ByteWriter& frames_pipe, LinkClock& clock);
// The same on the real capture and the steady clock.
Error send_frames(Capture& capture, ByteWriter& frames_pipe);

// The helper's input loop: nothing at a clean end of the pipe, else the error
// that ended it.
Result<void> run_input_link(ByteReader& input_pipe, std::uint16_t width, std::uint16_t height,
                            Injector& injector);
// The same, injecting into the console desktop.
Result<void> run_input_link(ByteReader& input_pipe, std::uint16_t width, std::uint16_t height);

} // namespace qhr
