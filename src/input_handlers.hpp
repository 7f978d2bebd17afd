// The program's input handlers: what the RDP library hands over of the
// viewer's keyboard and mouse, mapped and clamped, then written to the helper
// or injected here.
#pragma once

#include <cstdint>
#include <optional>

#include "link.hpp"
#include "rdp/api.hpp"

namespace qhr {

// A position clamped to a screen of that size (0 on a screen of no width).
std::uint16_t clamp_to_screen(std::uint16_t value, std::uint16_t size);
// A wheel amount clamped to -WHEEL_LIMIT..WHEEL_LIMIT.
std::int32_t clamp_wheel(std::int32_t amount);

// The link message of a viewer's event, or none for those that are dropped
// (lock-key synchronize, relative moves). Moves are clamped to the screen.
std::optional<InputMessage> map_keyboard(const rdp::KeyboardEvent& event);
std::optional<InputMessage> map_mouse(const rdp::MouseEvent& event, std::uint16_t width,
                                      std::uint16_t height);

// Service mode: each event goes to the helper over the input pipe; once a
// write has failed, every later one is dropped.
class LinkInput final : public rdp::InputHandler {
public:
    LinkInput(InputWriter writer, std::uint16_t width, std::uint16_t height)
        : writer_(std::move(writer)), width_(width), height_(height) {}
    void keyboard(const rdp::KeyboardEvent& event) override;
    void mouse(const rdp::MouseEvent& event) override;
    const InputWriter& writer() const { return writer_; }

private:
    InputWriter writer_;
    std::uint16_t width_;
    std::uint16_t height_;
};

// Direct mode: each event is injected in this process. Moves are scaled by the
// first size and clamped to the second.
class DirectInput final : public rdp::InputHandler {
public:
    DirectInput(std::uint16_t inject_width, std::uint16_t inject_height, std::uint16_t clamp_width,
                std::uint16_t clamp_height, Injector& injector = desktop_injector())
        : inject_width_(inject_width), inject_height_(inject_height), clamp_width_(clamp_width),
          clamp_height_(clamp_height), injector_(injector) {}
    void keyboard(const rdp::KeyboardEvent& event) override;
    void mouse(const rdp::MouseEvent& event) override;

private:
    void inject(const InputMessage& message);

    std::uint16_t inject_width_;
    std::uint16_t inject_height_;
    std::uint16_t clamp_width_;
    std::uint16_t clamp_height_;
    Injector& injector_;
};

} // namespace qhr
