// The windows of a program on an X screen, as the tests of the question box
// and the stop mark look at them: found by name, where they are, whether they
// are above the others and which one has the keyboard.
#pragma once

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace qhr::test {

struct Place {
    int x = 0, y = 0, width = 0, height = 0;
    bool operator==(const Place&) const = default;
};

// A connection of the test's own to a screen: DISPLAY's, or the one named.
class XWindows {
public:
    explicit XWindows(const std::string& display = {})
        : d_(XOpenDisplay(display.empty() ? nullptr : display.c_str())) {}
    XWindows(const XWindows&) = delete;
    XWindows& operator=(const XWindows&) = delete;
    ~XWindows() {
        if (d_ != nullptr) {
            XCloseDisplay(d_);
        }
    }
    bool ok() const { return d_ != nullptr; }
    Display* display() const { return d_; }

    // The first window, at any depth, with that name; 0 for none.
    Window find(std::string_view name) { return find_under(DefaultRootWindow(d_), name); }
    // The window once it is on the screen.
    Window wait_for(std::string_view name,
                    std::chrono::milliseconds within = std::chrono::seconds(5)) {
        const auto until = std::chrono::steady_clock::now() + within;
        while (std::chrono::steady_clock::now() < until) {
            XWindowAttributes a{};
            Window w = find(name);
            if (w != 0 && XGetWindowAttributes(d_, w, &a) != 0 && a.map_state == IsViewable) {
                return w;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return 0;
    }
    bool gone_within(std::string_view name,
                     std::chrono::milliseconds within = std::chrono::seconds(5)) {
        const auto until = std::chrono::steady_clock::now() + within;
        while (std::chrono::steady_clock::now() < until) {
            if (find(name) == 0) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    Place place(Window w) {
        XWindowAttributes a{};
        XGetWindowAttributes(d_, w, &a);
        int x = 0, y = 0;
        Window child = 0;
        XTranslateCoordinates(d_, w, DefaultRootWindow(d_), 0, 0, &x, &y, &child);
        return {x, y, a.width, a.height};
    }
    bool override_redirect(Window w) {
        XWindowAttributes a{};
        XGetWindowAttributes(d_, w, &a);
        return a.override_redirect != 0;
    }
    Window focus() {
        Window w = 0;
        int revert = 0;
        XGetInputFocus(d_, &w, &revert);
        return w;
    }
    bool focus_becomes(Window w) {
        for (int i = 0; i < 100; ++i) {
            if (focus() == w) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    // The root's children with that name.
    int count_top(std::string_view name) {
        int n = 0;
        for (Window w : stacking()) {
            char* own = nullptr;
            if (XFetchName(d_, w, &own) != 0 && own != nullptr) {
                n += name == own ? 1 : 0;
                XFree(own);
            }
        }
        return n;
    }
    // The root's children from bottom to top.
    std::vector<Window> stacking() {
        Window root = 0, parent = 0, *children = nullptr;
        unsigned count = 0;
        XQueryTree(d_, DefaultRootWindow(d_), &root, &parent, &children, &count);
        std::vector<Window> out(children, children + count);
        if (children != nullptr) {
            XFree(children);
        }
        return out;
    }

private:
    Window find_under(Window w, std::string_view name) {
        char* own = nullptr;
        if (XFetchName(d_, w, &own) != 0 && own != nullptr) {
            const bool same = name == own;
            XFree(own);
            if (same) {
                return w;
            }
        }
        Window root = 0, parent = 0, *children = nullptr;
        unsigned count = 0;
        if (XQueryTree(d_, w, &root, &parent, &children, &count) == 0) {
            return 0;
        }
        Window found = 0;
        for (unsigned i = 0; i < count && found == 0; ++i) {
            found = find_under(children[i], name);
        }
        if (children != nullptr) {
            XFree(children);
        }
        return found;
    }

    Display* d_;
};

} // namespace qhr::test
