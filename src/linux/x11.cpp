#include "linux/x11.hpp"

#include <mutex>

namespace qhr::x11 {

namespace {

thread_local int last_error = Success;

int keep_error(Display*, XErrorEvent* event) {
    last_error = event->error_code;
    return 0;
}

} // namespace

void trap_errors() {
    static std::once_flag once;
    std::call_once(once, [] { XSetErrorHandler(keep_error); });
}

int take_error() {
    int code = last_error;
    last_error = Success;
    return code;
}

DisplayPtr open_display() {
    trap_errors();
    return DisplayPtr(XOpenDisplay(nullptr));
}

} // namespace qhr::x11
