// The attended mode's face on the console screen, in the helper: the box that
// asks the person at the screen whether a viewer may see and control it, and
// the click-to-stop mark shown while an allowed viewer may be in. A message
// box and a topmost window on Windows, Xlib windows on Linux.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace qhr {

enum class AskResult : std::uint8_t { Yes = 0, No = 1, TimedOut = 2 };

inline constexpr std::string_view QUESTION_CAPTION = "QuorSSH Host";
inline constexpr std::string_view MARK_TEXT =
    "QuorSSH Host: this screen is being viewed and controlled through SSH. Click here to stop.";
inline constexpr int MARK_WIDTH = 660;
inline constexpr int MARK_HEIGHT = 30;

// Clicks reach the box only this long after it appeared, so that a click
// meant for something else cannot answer it.
inline constexpr std::chrono::milliseconds CLICK_GRACE{1500};
// The timer's sleep before the deadline, and between two rounds of posting No
// after it.
inline constexpr std::chrono::milliseconds TIMER_POLL{100};
inline constexpr std::chrono::milliseconds NO_REPEAT{200};

// The box's text: three paragraphs with an empty line between them.
std::string question_text(std::uint16_t seconds);

// Where the mark's left edge goes on a screen of that width: centred, or 0.
int mark_x(int screen_width);

// Whether the click grace has passed after that much time.
bool grace_passed(std::chrono::nanoseconds elapsed);

// The Windows message filter's rule for the box's thread: whether a message
// (its number and wParam) goes on to the box. Before the grace no mouse click
// does; from the keyboard only Escape and N ever do.
bool question_message_passes(std::uint32_t message, std::uintptr_t wparam, bool grace_passed);

// Run at most once, when the person clicks the mark; dropped unrun otherwise.
using StopAction = std::move_only_function<void()>;

// The holder of the mark, used by one thread. Dropping it takes a mark that is
// up down, as remove_mark does.
class StopMark {
public:
    // The platform's record of a shown mark: its thread and how to end it.
    struct Shown;
    struct ShownDeleter {
        void operator()(Shown* shown) const;
    };

    explicit StopMark(std::function<void(std::string_view)> log);
    StopMark(StopMark&&) noexcept;
    StopMark& operator=(StopMark&&) noexcept;
    ~StopMark();

    // Never fails; may be called from the mark's own thread.
    std::function<void(std::string_view)> log;
    std::unique_ptr<Shown, ShownDeleter> shown;
};

// Shows the question box on the calling thread and waits until it has closed:
// Yes only for a click on Yes after the grace and before the time is up.
AskResult ask_at_screen(std::uint16_t seconds);

// Takes down any mark that is up, then shows the mark; a click on it takes it
// down, writes its line and runs the action. Returns once the mark's thread
// has started its window (or failed to).
void show_mark(StopMark& mark, StopAction action);

// Takes the mark down, its action dropped unrun; nothing when none is up.
void remove_mark(StopMark& mark);

} // namespace qhr
