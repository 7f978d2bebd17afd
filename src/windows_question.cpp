// What the question box and the mark are on every platform: the texts, the
// mark's holder and place, and the rule of the box's message filter.
#include "windows_question.hpp"

#include <fmt/format.h>

namespace qhr {

std::string question_text(std::uint16_t seconds) {
    return fmt::format("Someone signed in to this computer through SSH, as an administrator, asks "
                       "to see and control this screen with QuorSSH.\n\n"
                       "Allow it? Only a click on Yes allows it.\n\n"
                       "No is chosen if this is not answered within {} seconds.",
                       seconds);
}

StopMark::StopMark(std::function<void(std::string_view)> log) : log(std::move(log)) {}
StopMark::StopMark(StopMark&&) noexcept = default;
StopMark& StopMark::operator=(StopMark&& other) noexcept {
    if (this != &other) {
        remove_mark(*this);
        log = std::move(other.log);
        shown = std::move(other.shown);
    }
    return *this;
}
StopMark::~StopMark() {
    remove_mark(*this);
}

int mark_x(int screen_width) {
    int x = (screen_width - MARK_WIDTH) / 2;
    return x > 0 ? x : 0;
}

bool grace_passed(std::chrono::nanoseconds elapsed) {
    return elapsed >= CLICK_GRACE;
}

namespace {

// The window messages the rule looks at, by number.
constexpr std::uint32_t KEY_DOWN = 0x100;
constexpr std::uint32_t KEY_UP = 0x101;
constexpr std::uint32_t CHARACTER = 0x102;
constexpr std::uint32_t DEAD_CHAR = 0x103;
constexpr std::uint32_t SYS_KEY_DOWN = 0x104;
constexpr std::uint32_t SYS_KEY_UP = 0x105;
constexpr std::uint32_t SYS_CHAR = 0x106;
constexpr std::uint32_t SYS_DEAD_CHAR = 0x107;
constexpr std::uint32_t UNUSED_CHAR = 0x108;
constexpr std::uint32_t UNI_CHAR = 0x109;
constexpr std::uintptr_t ESCAPE_KEY = 0x1B;
constexpr std::uintptr_t N_KEY = 0x4E;

bool in(std::uint32_t message, std::uint32_t first, std::uint32_t last) {
    return message >= first && message <= last;
}

bool is_click(std::uint32_t message) {
    // Non-client and client button messages, the X buttons among them.
    return in(message, 0xA1, 0xA9) || in(message, 0xAB, 0xAD) || in(message, 0x201, 0x209) ||
           in(message, 0x20B, 0x20D);
}

} // namespace

bool question_message_passes(std::uint32_t message, std::uintptr_t wparam, bool grace_passed) {
    if (is_click(message)) {
        return grace_passed;
    }
    switch (message) {
    case KEY_DOWN:
    case KEY_UP:
    case SYS_KEY_DOWN:
    case SYS_KEY_UP:
        return wparam == ESCAPE_KEY || wparam == N_KEY;
    case CHARACTER:
    case SYS_CHAR:
    case UNI_CHAR:
        return wparam == ESCAPE_KEY || wparam == 'N' || wparam == 'n';
    case DEAD_CHAR:
    case SYS_DEAD_CHAR:
    case UNUSED_CHAR:
        return false;
    default:
        return true;
    }
}

} // namespace qhr
