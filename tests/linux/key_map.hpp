// The key map of an X display, for tests that look at what injection left
// on it. Included after GoogleTest: Xlib's macros clash with its names.
#pragma once

#include <vector>

#include <X11/Xlib.h>

namespace qhr::test {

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
