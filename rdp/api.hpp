// The RDP server library's interfaces toward the program that embeds it: the
// display it serves, the input it delivers and the sign-in check it awaits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/error.hpp"

namespace rdp {

using qhr::Error;
using qhr::Result;

// 32 bits a pixel: blue, green, red, alpha in memory order.
inline constexpr std::uint32_t PIXEL_FORMAT_BGRA32 = 0x20048888;

struct DesktopSize {
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    friend bool operator==(const DesktopSize&, const DesktopSize&) = default;
};

// One rectangle of the screen with its pixels, rows top to bottom.
struct BitmapUpdate {
    std::uint16_t x = 0;
    std::uint16_t y = 0;
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    std::uint32_t format = PIXEL_FORMAT_BGRA32;
    // Moved in by the producer, never copied on the way to the encoder.
    std::vector<std::uint8_t> data;
    // Bytes from the start of one row to the start of the next.
    std::size_t stride = 0;
};

// The layout a viewer asks for when it resizes; the default display ignores it.
struct MonitorLayout {
    std::uint16_t width = 0;
    std::uint16_t height = 0;
};

// Keyboard events, in the order of their kinds.
struct KeyPressed {
    std::uint8_t code;
    bool extended;
};
struct KeyReleased {
    std::uint8_t code;
    bool extended;
};
struct UnicodePressed {
    std::uint16_t unit;
};
struct UnicodeReleased {
    std::uint16_t unit;
};
// The state of the lock keys (scroll, num, caps, kana bits as the viewer sends them).
struct Synchronize {
    std::uint32_t lock_flags;
};
using KeyboardEvent =
    std::variant<KeyPressed, KeyReleased, UnicodePressed, UnicodeReleased, Synchronize>;

// Mouse events, in the order of their kinds.
struct MouseMove {
    std::uint16_t x;
    std::uint16_t y;
};
struct RightPressed {};
struct RightReleased {};
struct LeftPressed {};
struct LeftReleased {};
struct MiddlePressed {};
struct MiddleReleased {};
struct Button4Pressed {};
struct Button4Released {};
struct Button5Pressed {};
struct Button5Released {};
struct VerticalScroll {
    std::int16_t amount;
};
struct Scroll {
    std::int32_t horizontal;
    std::int32_t vertical;
};
struct RelativeMove {
    std::int32_t dx;
    std::int32_t dy;
};
using MouseEvent =
    std::variant<MouseMove, RightPressed, RightReleased, LeftPressed, LeftReleased, MiddlePressed,
                 MiddleReleased, Button4Pressed, Button4Released, Button5Pressed, Button5Released,
                 VerticalScroll, Scroll, RelativeMove>;

// What the viewer signs in with.
struct Credentials {
    std::string username;
    std::string password;
    std::optional<std::string> domain;
};

enum class CheckOutcome { accepted, refused };

// One stream of updates for one connection.
class DisplayUpdates {
public:
    virtual ~DisplayUpdates() = default;
    // The next update, or none once the stream has ended and nothing is queued.
    virtual asio::awaitable<std::optional<BitmapUpdate>> next_update() = 0;
};

class DisplayHandler {
public:
    virtual ~DisplayHandler() = default;
    virtual DesktopSize size() = 0;
    // The library's own behaviour: the display's size, whatever the viewer wished.
    virtual DesktopSize request_initial_size(DesktopSize /*wished*/) { return size(); }
    // Called once per connection, after the sign-in.
    virtual Result<std::unique_ptr<DisplayUpdates>> updates() = 0;
    // The library's own behaviour: the layout is ignored.
    virtual void request_layout(const MonitorLayout& /*layout*/) {}
};

class InputHandler {
public:
    virtual ~InputHandler() = default;
    virtual void keyboard(const KeyboardEvent& event) = 0;
    virtual void mouse(const MouseEvent& event) = 0;
};

class CredentialCheck {
public:
    virtual ~CredentialCheck() = default;
    // Awaited by the connection; may take as long as a person takes to answer.
    virtual asio::awaitable<Result<CheckOutcome>> check(const Credentials& credentials) = 0;
};

} // namespace rdp
