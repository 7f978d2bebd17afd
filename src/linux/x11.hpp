// What the X11 stand-ins share: one owner for a display connection, and X
// protocol errors kept as values instead of ending the process.
#pragma once

#include <memory>

#include <X11/Xlib.h>

namespace qhr::x11 {

struct DisplayCloser {
    void operator()(Display* display) const { XCloseDisplay(display); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

// Installs, once per process, the error handler that keeps the code of the
// last X protocol error of the calling thread instead of exiting.
void trap_errors();
// The code of the calling thread's last X protocol error since the last call
// (Success when none), and clears it. Each connection is used by one thread,
// so the errors of a connection arrive on its own thread.
int take_error();

// Opens the display named by DISPLAY, with the error trap in place.
DisplayPtr open_display();

} // namespace qhr::x11
