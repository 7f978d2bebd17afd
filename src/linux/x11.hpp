// What the X11 stand-ins share: one owner for a display connection, and X
// protocol errors and a lost server kept as values instead of ending the
// process.
#pragma once

#include <atomic>
#include <memory>

#include <X11/Xlib.h>

namespace qhr::x11 {

struct DisplayCloser {
    // Set by Xlib's I/O error handling once the connection is broken.
    std::shared_ptr<std::atomic<bool>> broken;
    void operator()(Display* display) const { XCloseDisplay(display); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

// Installs, once per process, the error handler that keeps the code of the
// last X protocol error of the calling thread instead of exiting, and an I/O
// error handler that says nothing: Xlib's own ends the process.
void trap_errors();
// The code of the calling thread's last X protocol error since the last call
// (Success when none), and clears it. Each connection is used by one thread,
// so the errors of a connection arrive on its own thread.
int take_error();

// Opens the display named by DISPLAY, with the error traps in place. When
// the X server goes away, Xlib's calls on the connection return to their
// caller, failing, and `broken` tells it; its owner then closes it.
DisplayPtr open_display();
bool broken(const DisplayPtr& display);

} // namespace qhr::x11
