// A test's own X client on a display: a window that has the keyboard's
// focus, and the display's key map. Included after GoogleTest: Xlib's macros
// clash with its names.
#pragma once

#include <vector>

#include <X11/Xlib.h>

namespace qhr::test {

// A window at the top left, mapped and given the focus, that selects the
// events of `mask`.
inline Window focused_window(Display* d, unsigned width, unsigned height, long mask) {
    const Window window =
        XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, width, height, 0, 0, 0);
    XSelectInput(d, window, mask | StructureNotifyMask);
    XMapWindow(d, window);
    XEvent e;
    do {
        XNextEvent(d, &e);
    } while (e.type != MapNotify);
    XSetInputFocus(d, window, RevertToParent, CurrentTime);
    XSync(d, False);
    return window;
}

// The whole key map as the server gives it now.
inline std::vector<KeySym> key_map(Display* d) {
    int low = 0, high = 0, per = 0;
    XDisplayKeycodes(d, &low, &high);
    KeySym* map = XGetKeyboardMapping(d, static_cast<KeyCode>(low), high - low + 1, &per);
    std::vector<KeySym> out;
    if (map != nullptr) {
        out.assign(map, map + (high - low + 1) * per);
        XFree(map);
    }
    return out;
}

} // namespace qhr::test
