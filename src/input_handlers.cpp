#include "input_handlers.hpp"

#include <algorithm>

namespace qhr {

namespace {
template <class... F> struct Overloaded : F... { using F::operator()...; };
template <class... F> Overloaded(F...) -> Overloaded<F...>;
} // namespace

std::uint16_t clamp_to_screen(std::uint16_t value, std::uint16_t size) {
    std::uint16_t last = size == 0 ? 0 : static_cast<std::uint16_t>(size - 1);
    return std::min(value, last);
}

std::int32_t clamp_wheel(std::int32_t amount) {
    return std::clamp(amount, -WHEEL_LIMIT, WHEEL_LIMIT);
}

std::optional<InputMessage> map_keyboard(const rdp::KeyboardEvent& event) {
    return std::visit(
        Overloaded{
            [](const rdp::KeyPressed& e) -> std::optional<InputMessage> {
                return Key{e.code, e.extended, true};
            },
            [](const rdp::KeyReleased& e) -> std::optional<InputMessage> {
                return Key{e.code, e.extended, false};
            },
            [](const rdp::UnicodePressed& e) -> std::optional<InputMessage> {
                return Unicode{e.unit, true};
            },
            [](const rdp::UnicodeReleased& e) -> std::optional<InputMessage> {
                return Unicode{e.unit, false};
            },
            [](const rdp::Synchronize&) -> std::optional<InputMessage> { return std::nullopt; },
        },
        event);
}

std::optional<InputMessage> map_mouse(const rdp::MouseEvent& event, std::uint16_t width,
                                      std::uint16_t height) {
    using R = std::optional<InputMessage>;
    return std::visit(
        Overloaded{
            [&](const rdp::MouseMove& e) -> R {
                return Move{clamp_to_screen(e.x, width), clamp_to_screen(e.y, height)};
            },
            [](const rdp::RightPressed&) -> R {
                return Button{1, true};
            },
            [](const rdp::RightReleased&) -> R {
                return Button{1, false};
            },
            [](const rdp::LeftPressed&) -> R {
                return Button{0, true};
            },
            [](const rdp::LeftReleased&) -> R {
                return Button{0, false};
            },
            [](const rdp::MiddlePressed&) -> R {
                return Button{2, true};
            },
            [](const rdp::MiddleReleased&) -> R {
                return Button{2, false};
            },
            [](const rdp::Button4Pressed&) -> R {
                return Button{3, true};
            },
            [](const rdp::Button4Released&) -> R {
                return Button{3, false};
            },
            [](const rdp::Button5Pressed&) -> R {
                return Button{4, true};
            },
            [](const rdp::Button5Released&) -> R {
                return Button{4, false};
            },
            [](const rdp::VerticalScroll& e) -> R {
                return Wheel{clamp_wheel(e.amount), 0};
            },
            [](const rdp::Scroll& e) -> R {
                return Wheel{clamp_wheel(e.vertical), clamp_wheel(e.horizontal)};
            },
            [](const rdp::RelativeMove&) -> R { return std::nullopt; },
        },
        event);
}

void LinkInput::keyboard(const rdp::KeyboardEvent& event) {
    if (auto message = map_keyboard(event)) {
        send_input(writer_, *message);
    }
}

void LinkInput::mouse(const rdp::MouseEvent& event) {
    if (auto message = map_mouse(event, width_, height_)) {
        send_input(writer_, *message);
    }
}

void DirectInput::keyboard(const rdp::KeyboardEvent& event) {
    if (auto message = map_keyboard(event)) {
        inject(*message);
    }
}

void DirectInput::mouse(const rdp::MouseEvent& event) {
    if (auto message = map_mouse(event, clamp_width_, clamp_height_)) {
        inject(*message);
    }
}

void DirectInput::inject(const InputMessage& message) {
    std::visit(Overloaded{
                   [&](const Key& m) { injector_.send_scancode(m.scan_code, m.extended, m.down); },
                   [&](const Unicode& m) { injector_.send_unicode(m.unit, m.down); },
                   [&](const Move& m) {
                       injector_.send_mouse_move(inject_width_, inject_height_, m.x, m.y);
                   },
                   [&](const Button& m) { injector_.send_button(m.button, m.down); },
                   [&](const Wheel& m) { injector_.send_wheel(m.vertical, m.horizontal); },
               },
               message);
}

} // namespace qhr
