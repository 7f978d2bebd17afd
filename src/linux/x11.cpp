#include "linux/x11.hpp"

#include <mutex>

namespace qhr::x11 {

namespace {

thread_local int last_error = Success;

int keep_error(Display*, XErrorEvent* event) {
    last_error = event->error_code;
    return 0;
}

// Runs before the connection's exit handler; Xlib's default prints a line
// on standard error.
int say_nothing(Display*) {
    return 0;
}

// In place of Xlib's exit: the connection is marked and control goes back to
// the call that found the break.
void note_broken(Display*, void* flag) {
    static_cast<std::atomic<bool>*>(flag)->store(true);
}

} // namespace

void trap_errors() {
    static std::once_flag once;
    std::call_once(once, [] {
        XSetErrorHandler(keep_error);
        XSetIOErrorHandler(say_nothing);
    });
}

int take_error() {
    int code = last_error;
    last_error = Success;
    return code;
}

DisplayPtr open_display() {
    trap_errors();
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        return DisplayPtr(nullptr);
    }
    auto flag = std::make_shared<std::atomic<bool>>(false);
    XSetIOErrorExitHandler(display, note_broken, flag.get());
    return DisplayPtr(display, DisplayCloser{std::move(flag)});
}

bool broken(const DisplayPtr& display) {
    const auto& flag = display.get_deleter().broken;
    return flag && flag->load();
}

} // namespace qhr::x11
