// Measuring aid for the viewer benchmarks, on the X screen named in DISPLAY:
//   x11_probe move SECONDS HZ        moves a window of its own across the
//                                    screen (the changing content)
//   x11_probe count SECONDS          counts the screen's changes (damage
//                                    reports, each taken and cleared) and
//                                    updates (changes 5 ms or more apart)
//   x11_probe keys N X Y             presses a key N times with the pointer
//                                    at (X, Y); prints each key's time to
//                                    the next change of the screen, ms
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xdamage.h>
#include <X11/keysym.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Damage {
    Display* d;
    int event_base = 0;
    ::Damage damage = 0;
    explicit Damage(Display* display) : d(display) {
        int error_base = 0;
        if (!XDamageQueryExtension(d, &event_base, &error_base)) {
            std::fprintf(stderr, "x11_probe: no DAMAGE extension\n");
            std::exit(1);
        }
        damage = XDamageCreate(d, DefaultRootWindow(d), XDamageReportNonEmpty);
        XSync(d, False);
    }
    // Waits up to `limit` for the screen to change; clears what was reported.
    bool wait(std::chrono::milliseconds limit) {
        const auto until = Clock::now() + limit;
        for (;;) {
            while (XPending(d)) {
                XEvent e;
                XNextEvent(d, &e);
                if (e.type == event_base + XDamageNotify) {
                    XDamageSubtract(d, damage, None, None);
                    XFlush(d);
                    return true;
                }
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
            if (left.count() <= 0) {
                return false;
            }
            pollfd p{ConnectionNumber(d), POLLIN, 0};
            poll(&p, 1, static_cast<int>(left.count()));
        }
    }
    void drain() {
        while (wait(150ms)) {
        }
    }
};

int move(Display* d, double seconds, double hz) {
    const int sw = DisplayWidth(d, 0), sh = DisplayHeight(d, 0);
    const int w = 320, h = 240;
    Window win = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, w, h, 0, 0, 0);
    XSetWindowAttributes a;
    a.override_redirect = True;
    a.background_pixmap = None;
    XChangeWindowAttributes(d, win, CWOverrideRedirect | CWBackPixmap, &a);
    XMapRaised(d, win);
    GC gc = XCreateGC(d, win, 0, nullptr);
    const auto start = Clock::now();
    for (long step = 0;; ++step) {
        const auto at = start + std::chrono::duration<double>(step / hz);
        if (std::chrono::duration<double>(at - start).count() >= seconds) {
            break;
        }
        std::this_thread::sleep_until(at);
        // Across and down, bouncing off the edges; the window's own picture
        // changes with every step too.
        const int span_x = sw - w, span_y = sh - h;
        int x = static_cast<int>((step * 13) % (2 * span_x));
        int y = static_cast<int>((step * 7) % (2 * span_y));
        x = x > span_x ? 2 * span_x - x : x;
        y = y > span_y ? 2 * span_y - y : y;
        XMoveWindow(d, win, x, y);
        for (int band = 0; band < 8; ++band) {
            XSetForeground(
                d, gc, static_cast<unsigned long>((step * 0x10204 + band * 0x203040)) & 0xFFFFFF);
            XFillRectangle(d, win, gc, 0, band * h / 8, w, h / 8);
        }
        const std::string text = "step " + std::to_string(step);
        XSetForeground(d, gc, 0xFFFFFF);
        XDrawString(d, win, gc, 10 + static_cast<int>(step % 200), h / 2, text.c_str(),
                    static_cast<int>(text.size()));
        XFlush(d);
    }
    XSync(d, False);
    return 0;
}

int count(Display* d, double seconds) {
    Damage damage(d);
    // A change that follows the one before within 5 ms belongs to the same
    // update: the viewer draws one update's tiles back to back.
    long changes = 0, updates = 0;
    auto last = Clock::time_point{};
    const auto start = Clock::now();
    const auto until = start + std::chrono::duration<double>(seconds);
    while (Clock::now() < until) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        if (damage.wait(std::max(left, 1ms))) {
            const auto now = Clock::now();
            updates += now - last > 5ms;
            ++changes;
            last = now;
        }
    }
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("%ld changes, %ld updates in %.2f s: %.1f per second\n", changes, updates, took,
                updates / took);
    return 0;
}

int keys(Display* d, int n, int x, int y) {
    Damage damage(d);
    XTestFakeMotionEvent(d, 0, x, y, CurrentTime);
    XFlush(d);
    damage.drain();
    std::this_thread::sleep_for(1s);
    damage.drain();
    const KeyCode code = XKeysymToKeycode(d, XK_x);
    std::vector<double> ms;
    for (int i = 0; i < n; ++i) {
        damage.drain();
        const auto t0 = Clock::now();
        XTestFakeKeyEvent(d, code, True, CurrentTime);
        XTestFakeKeyEvent(d, code, False, CurrentTime);
        XFlush(d);
        if (damage.wait(3s)) {
            ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
            std::printf("key %d: %.1f ms\n", i + 1, ms.back());
        } else {
            std::printf("key %d: no change within 3 s\n", i + 1);
        }
        std::this_thread::sleep_for(400ms);
    }
    if (!ms.empty()) {
        std::sort(ms.begin(), ms.end());
        const double median =
            ms.size() % 2 ? ms[ms.size() / 2] : (ms[ms.size() / 2 - 1] + ms[ms.size() / 2]) / 2;
        std::printf("median %.1f ms over %zu keys\n", median, ms.size());
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    Display* d = XOpenDisplay(nullptr);
    if (!d) {
        std::fprintf(stderr, "x11_probe: cannot open the display\n");
        return 1;
    }
    const std::string what = argc > 1 ? argv[1] : "";
    if (what == "move" && argc == 4) {
        return move(d, std::atof(argv[2]), std::atof(argv[3]));
    }
    if (what == "count" && argc == 3) {
        return count(d, std::atof(argv[2]));
    }
    if (what == "keys" && argc == 5) {
        return keys(d, std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]));
    }
    std::fprintf(stderr, "usage: x11_probe move SECONDS HZ | count SECONDS | keys N X Y\n");
    return 2;
}
