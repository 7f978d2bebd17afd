// Input injection on Linux: XTest events on the X display named by DISPLAY,
// made from the same records that SendInput takes on Windows.
#include "windows_input.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <vector>

#include "base/thread.hpp"
#include "linux/x11.hpp"
#include "windows_input_records.hpp"

namespace qhr {

namespace {

// The last error of a refusal: the X protocol error's code when the server
// gave one, else one of these.
constexpr std::uint32_t NO_DISPLAY = ENOTCONN;
constexpr std::uint32_t NO_KEY = EINVAL;

// Keys with the extended prefix, by scan code, as evdev key codes.
struct ExtendedKey {
    std::uint16_t scan;
    std::uint8_t evdev;
};
constexpr ExtendedKey extended_keys[] = {
    {0x10, 165}, // previous track
    {0x19, 163}, // next track
    {0x1C, 96},  // keypad enter
    {0x1D, 97},  // right control
    {0x20, 113}, // mute
    {0x21, 140}, // calculator
    {0x22, 164}, // play / pause
    {0x24, 166}, // stop
    {0x2E, 114}, // volume down
    {0x30, 115}, // volume up
    {0x32, 172}, // browser home
    {0x35, 98},  // keypad divide
    {0x37, 99},  // print screen
    {0x38, 100}, // right alt
    {0x46, 119}, // break
    {0x47, 102}, // home
    {0x48, 103}, // up
    {0x49, 104}, // page up
    {0x4B, 105}, // left
    {0x4D, 106}, // right
    {0x4F, 107}, // end
    {0x50, 108}, // down
    {0x51, 109}, // page down
    {0x52, 110}, // insert
    {0x53, 111}, // delete
    {0x5B, 125}, // left windows
    {0x5C, 126}, // right windows
    {0x5D, 127}, // menu
    {0x5E, 116}, // power
    {0x5F, 142}, // sleep
    {0x63, 143}, // wake
    {0x65, 217}, // browser search
    {0x66, 156}, // browser favourites
    {0x67, 173}, // browser refresh
    {0x68, 128}, // browser stop
    {0x69, 159}, // browser forward
    {0x6A, 158}, // browser back
    {0x6B, 157}, // my computer
    {0x6C, 155}, // mail
    {0x6D, 226}, // media select
};

// The X key code of a scan code: the evdev code plus 8, where evdev codes
// equal the plain scan codes.
std::optional<int> key_code(std::uint16_t scan, bool extended) {
    int evdev = -1;
    if (!extended) {
        evdev = scan;
    } else {
        for (const ExtendedKey& k : extended_keys) {
            if (k.scan == scan) {
                evdev = k.evdev;
            }
        }
    }
    if (evdev <= 0 || evdev + 8 > 255) {
        return std::nullopt;
    }
    return evdev + 8;
}

// The key symbol that types a code point.
std::optional<KeySym> key_symbol(std::uint32_t point) {
    switch (point) {
    case 0x08:
        return XK_BackSpace;
    case 0x09:
        return XK_Tab;
    case 0x0A:
    case 0x0D:
        return XK_Return;
    case 0x1B:
        return XK_Escape;
    case 0x7F:
        return XK_Delete;
    default:
        break;
    }
    if (point < 0x20 || (point >= 0x80 && point < 0xA0) || point > 0x10FFFF) {
        return std::nullopt;
    }
    if (point < 0x100) {
        return point; // Latin-1 key symbols are the code points
    }
    return 0x01000000 | point;
}

// How long the spare key keeps a symbol after it last went up. A client
// reads the key map when it gets to the key's events, which may be after
// they were injected: put back at once, the symbol would be lost to it.
constexpr auto SPARE_KEY_HOLD = std::chrono::seconds(1);

using Clock = std::chrono::steady_clock;

class Injector;
Injector& injector();

// The injection connection: opened on first use, shared by the threads that
// inject, one at a time. When its X server goes away it is closed, and the
// next event opens it again.
class Injector {
public:
    // Runs one event: `inject` makes its X requests and gives whether it made
    // them; the outcome is counted as one record.
    template <class F> void one(F&& inject) {
        many(1, [&](std::uint32_t) { return inject(); });
    }

    // Runs `count` records, each through inject(i); counts the outcome.
    template <class F> void many(std::uint32_t count, F&& inject) {
        std::lock_guard lock(mutex_);
        if (!connect()) {
            input::count_injection(count, 0, NO_DISPLAY);
            return;
        }
        std::uint32_t taken = 0;
        std::uint32_t error = 0;
        for (std::uint32_t i = 0; i < count && !x11::broken(display_); ++i) {
            x11::take_error();
            if (!inject(i)) {
                error = NO_KEY;
                continue;
            }
            XSync(display_.get(), False);
            if (int code = x11::take_error(); code != Success) {
                error = static_cast<std::uint32_t>(code);
                continue;
            }
            if (!x11::broken(display_)) {
                taken += 1;
            }
        }
        if (x11::broken(display_)) {
            error = NO_DISPLAY;
            disconnect();
        }
        input::count_injection(count, taken, error);
    }

    Display* display() { return display_.get(); }

    // A key code without key symbols, bound to each Unicode unit in turn.
    std::optional<int> spare_key() {
        if (spare_checked_) {
            return spare_;
        }
        spare_checked_ = true;
        int low = 0;
        int high = 0;
        XDisplayKeycodes(display_.get(), &low, &high);
        int per = 0;
        KeySym* map =
            XGetKeyboardMapping(display_.get(), static_cast<KeyCode>(low), high - low + 1, &per);
        if (map == nullptr) {
            return std::nullopt;
        }
        for (int code = high; code >= low && !spare_; --code) {
            bool empty = true;
            for (int i = 0; i < per; ++i) {
                empty = empty && map[(code - low) * per + i] == NoSymbol;
            }
            if (empty) {
                spare_ = code;
            }
        }
        XFree(map);
        return spare_;
    }

    // Makes the spare key type `symbol`, for both shift levels. Its own
    // symbols are read first, once, to be put back after the last release.
    void bind_spare(int code, KeySym symbol) {
        restore_at_.reset();
        if (bound_symbol_ == symbol) {
            return;
        }
        Display* d = display_.get();
        if (!own_symbols_) {
            int per = 0;
            KeySym* row = XGetKeyboardMapping(d, static_cast<KeyCode>(code), 1, &per);
            if (row == nullptr) {
                return;
            }
            own_symbols_.emplace(row, row + per);
            XFree(row);
        }
        KeySym both[2] = {symbol, symbol};
        XChangeKeyboardMapping(d, code, 2, both, 1);
        XSync(d, False);
        bound_symbol_ = symbol;
    }

    // After the spare key went up: its own symbols come back once it has
    // stayed up for SPARE_KEY_HOLD.
    void restore_spare_later() {
        if (!own_symbols_) {
            return;
        }
        restore_at_ = Clock::now() + SPARE_KEY_HOLD;
        if (!restorer_started_) {
            spawn_thread([this] { restorer(); }).detach();
            restorer_started_ = true;
            // A process that ends sooner puts them back on its way out.
            std::atexit([] { injector().restore_at_exit(); });
        }
        restore_wake_.notify_one();
    }

    // Done at once at the process's exit, unless another thread holds the
    // connection then.
    void restore_at_exit() {
        std::unique_lock lock(mutex_, std::try_to_lock);
        if (lock.owns_lock() && restore_at_) {
            put_spare_back();
        }
    }

    // Holds the first half of a surrogate pair until the second comes.
    std::uint16_t high_surrogate = 0;
    // Wheel amounts below a whole step of 120, kept for the next turn.
    std::int32_t vertical_rest = 0;
    std::int32_t horizontal_rest = 0;

private:
    bool connect() {
        if (!display_) {
            display_ = x11::open_display();
            int event = 0;
            int error = 0;
            int major = 0;
            int minor = 0;
            // Asked now, while the server answers: asked first after it has
            // gone, Xlib would report the extension missing on standard
            // error.
            if (display_ && !XTestQueryExtension(display_.get(), &event, &error, &major, &minor)) {
                display_.reset();
            }
        }
        return static_cast<bool>(display_);
    }

    // The server went away: nothing of its key map is left to put back.
    void disconnect() {
        display_.reset();
        spare_checked_ = false;
        spare_.reset();
        bound_symbol_ = NoSymbol;
        own_symbols_.reset();
        restore_at_.reset();
        x11::take_error();
    }

    // The thread that puts the spare key's symbols back, for the whole
    // process once a Unicode key has been typed.
    void restorer() {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (!restore_at_) {
                restore_wake_.wait(lock);
                continue;
            }
            if (const auto at = *restore_at_; Clock::now() < at) {
                restore_wake_.wait_until(lock, at);
                continue;
            }
            put_spare_back();
        }
    }

    void put_spare_back() {
        restore_at_.reset();
        if (display_ && spare_ && own_symbols_ && !own_symbols_->empty()) {
            XChangeKeyboardMapping(display_.get(), *spare_, static_cast<int>(own_symbols_->size()),
                                   own_symbols_->data(), 1);
            XSync(display_.get(), False);
            x11::take_error();
            if (x11::broken(display_)) {
                disconnect();
                return;
            }
        }
        own_symbols_.reset();
        bound_symbol_ = NoSymbol;
    }

    std::mutex mutex_;
    x11::DisplayPtr display_;
    bool spare_checked_ = false;
    std::optional<int> spare_;
    // The symbol the spare key types now, and the symbols it had of its own.
    KeySym bound_symbol_ = NoSymbol;
    std::optional<std::vector<KeySym>> own_symbols_;
    std::optional<Clock::time_point> restore_at_;
    std::condition_variable restore_wake_;
    bool restorer_started_ = false;
};

Injector& injector() {
    static Injector* one = new Injector; // lives for the whole process
    return *one;
}

bool fake_key(Display* d, int code, bool down) {
    return XTestFakeKeyEvent(d, static_cast<unsigned>(code), down ? True : False, CurrentTime) != 0;
}

bool fake_button(Display* d, unsigned button, bool down) {
    return XTestFakeButtonEvent(d, button, down ? True : False, CurrentTime) != 0;
}

// Turns whole steps of 120 into clicks of the button for the sign of the
// amount; the rest waits for the next turn.
bool wheel_clicks(Display* d, std::int32_t amount, std::int32_t& rest, unsigned positive,
                  unsigned negative) {
    std::int64_t total = std::int64_t{rest} + amount;
    std::int64_t steps = total / 120;
    rest = static_cast<std::int32_t>(total - steps * 120);
    unsigned button = steps > 0 ? positive : negative;
    for (std::int64_t i = 0; i < (steps > 0 ? steps : -steps); ++i) {
        if (!fake_button(d, button, true) || !fake_button(d, button, false)) {
            return false;
        }
    }
    return true;
}

} // namespace

void send_scancode(std::uint16_t scan_code, bool extended, bool down) {
    input::Record r = input::scancode_record(scan_code, extended, down);
    Injector& in = injector();
    in.one([&] {
        auto code = key_code(r.scan, (r.flags & input::KEY_EXTENDED) != 0);
        return code && fake_key(in.display(), *code, (r.flags & input::KEY_UP) == 0);
    });
}

void send_unicode(std::uint16_t unit, bool down) {
    input::Record r = input::unicode_record(unit, down);
    Injector& in = injector();
    in.one([&] {
        const bool press = (r.flags & input::KEY_UP) == 0;
        std::uint32_t point = r.scan;
        if (point >= 0xD800 && point < 0xDC00) {
            // The first half types nothing until the second arrives.
            if (press) {
                in.high_surrogate = r.scan;
            }
            return true;
        }
        if (point >= 0xDC00 && point < 0xE000) {
            if (in.high_surrogate == 0) {
                return false;
            }
            point = 0x10000 + ((in.high_surrogate - 0xD800u) << 10) + (point - 0xDC00u);
            if (!press) {
                in.high_surrogate = 0;
            }
        }
        auto symbol = key_symbol(point);
        auto spare = in.spare_key();
        if (!symbol || !spare) {
            return false;
        }
        Display* d = in.display();
        if (!press) {
            const bool made = fake_key(d, *spare, false);
            in.restore_spare_later();
            return made;
        }
        in.bind_spare(*spare, *symbol);
        return fake_key(d, *spare, true);
    });
}

void send_mouse_move(std::uint16_t width, std::uint16_t height, std::uint16_t x, std::uint16_t y) {
    input::Record r = input::mouse_move_record(width, height, x, y);
    Injector& in = injector();
    in.one([&] {
        Display* d = in.display();
        int px = input::absolute_to_pixel(r.dx, width);
        int py = input::absolute_to_pixel(r.dy, height);
        return XTestFakeMotionEvent(d, DefaultScreen(d), px, py, CurrentTime) != 0;
    });
}

void send_button(std::uint8_t button, bool down) {
    auto r = input::button_record(button, down);
    if (!r) {
        return;
    }
    // Left, right, middle, and the two extra buttons as X numbers them.
    static constexpr unsigned x_buttons[] = {1, 3, 2, 8, 9};
    Injector& in = injector();
    in.one([&] { return fake_button(in.display(), x_buttons[button], down); });
}

void send_wheel(std::int32_t vertical, std::int32_t horizontal) {
    input::Records records = input::wheel_records(vertical, horizontal);
    if (records.count == 0) {
        return;
    }
    Injector& in = injector();
    in.many(records.count, [&](std::uint32_t i) {
        const input::Record& r = records.items[i];
        // Away from the user and to the right are the positive amounts.
        if (r.flags == input::MOUSE_WHEEL) {
            return wheel_clicks(in.display(), r.mouse_data, in.vertical_rest, 4, 5);
        }
        return wheel_clicks(in.display(), r.mouse_data, in.horizontal_rest, 7, 6);
    });
}

} // namespace qhr
