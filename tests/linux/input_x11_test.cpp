// XTest injection on a private Xvfb screen, read back by a client window:
// where the pointer lands, which key symbols and buttons arrive.
#include "windows_input.hpp"

#include <cerrno>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "linux/xvfb.hpp"

// Last: Xlib's macros clash with GoogleTest's names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include "linux/x_client.hpp"

namespace qhr {
namespace {

using namespace std::chrono_literals;

// One screen for the whole program: the injection keeps its connection.
class XInput : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        xvfb = new test::Xvfb("640x480x24");
        if (!xvfb->ok()) {
            return;
        }
        d = XOpenDisplay(nullptr);
        window = test::focused_window(
            d, 640, 480, KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask);
    }
    static void TearDownTestSuite() {
        if (d != nullptr) {
            XCloseDisplay(d);
        }
        delete xvfb;
    }
    void SetUp() override { ASSERT_TRUE(xvfb->ok() && d != nullptr); }

    // The key and button events that arrived, in order; the injection has
    // synchronised with the server, so one round trip here brings them all.
    static std::vector<XEvent> arrived() {
        XSync(d, False);
        std::vector<XEvent> out;
        while (XPending(d) > 0) {
            XEvent e;
            XNextEvent(d, &e);
            if (e.type == MappingNotify) {
                XRefreshKeyboardMapping(&e.xmapping);
            } else if (e.type == KeyPress || e.type == KeyRelease || e.type == ButtonPress ||
                       e.type == ButtonRelease) {
                out.push_back(e);
            }
        }
        return out;
    }

    // The symbol the server's key map gives a key event's code now.
    static KeySym symbol_of(const XEvent& e) {
        int per = 0;
        KeySym* map = XGetKeyboardMapping(d, static_cast<KeyCode>(e.xkey.keycode), 1, &per);
        KeySym first = map != nullptr && per > 0 ? map[0] : NoSymbol;
        if (map != nullptr) {
            XFree(map);
        }
        return first;
    }

    static std::pair<int, int> pointer() {
        Window root_back, child;
        int rx = 0, ry = 0, wx = 0, wy = 0;
        unsigned mask = 0;
        XQueryPointer(d, DefaultRootWindow(d), &root_back, &child, &rx, &ry, &wx, &wy, &mask);
        return {rx, ry};
    }

    static inline test::Xvfb* xvfb = nullptr;
    static inline Display* d = nullptr;
    static inline Window window = 0;
};

TEST_F(XInput, MoveLandsWhereThePointerIsRead) {
    struct Case {
        std::uint16_t x, y;
        int px, py;
    };
    const Case cases[] = {
        {0, 0, 0, 0},       {639, 479, 639, 479},   {320, 240, 320, 240},
        {17, 401, 17, 401}, {5000, 5000, 639, 479},
    };
    for (const Case& c : cases) {
        auto before = input_counters().taken;
        send_mouse_move(640, 480, c.x, c.y);
        EXPECT_EQ(input_counters().taken, before + 1);
        EXPECT_EQ(pointer(), std::make_pair(c.px, c.py)) << c.x << "," << c.y;
    }
}

TEST_F(XInput, KeysArriveAsTheirSymbols) {
    struct Case {
        std::uint16_t scan;
        bool extended;
        KeySym symbol;
    };
    const Case cases[] = {
        {0x1E, false, XK_a},       {0x02, false, XK_1},     {0x1C, false, XK_Return},
        {0x39, false, XK_space},   {0x48, true, XK_Up},     {0x1D, true, XK_Control_R},
        {0x1C, true, XK_KP_Enter}, {0x53, true, XK_Delete}, {0x5B, true, XK_Super_L},
    };
    arrived();
    for (const Case& c : cases) {
        send_scancode(c.scan, c.extended, true);
        send_scancode(c.scan, c.extended, false);
        auto got = arrived();
        ASSERT_EQ(got.size(), 2u) << std::hex << c.scan;
        EXPECT_EQ(got[0].type, KeyPress);
        EXPECT_EQ(got[1].type, KeyRelease);
        EXPECT_EQ(XLookupKeysym(&got[0].xkey, 0), c.symbol) << std::hex << c.scan;
    }
}

TEST_F(XInput, UnicodeUnitsArriveAsTheirSymbols) {
    struct Case {
        std::vector<std::uint16_t> units;
        KeySym symbol;
    };
    const Case cases[] = {
        {{0x00E9}, XK_eacute},         {{0x0041}, XK_A},
        {{0x03A9}, 0x10003A9},         {{0x20AC}, 0x10020AC},
        {{0xD83D, 0xDE00}, 0x101F600}, {{0x000D}, XK_Return},
    };
    arrived();
    for (const Case& c : cases) {
        auto before = input_counters();
        for (std::uint16_t unit : c.units) {
            send_unicode(unit, true);
            send_unicode(unit, false);
        }
        auto got = arrived();
        ASSERT_EQ(got.size(), 2u) << std::hex << c.units[0];
        EXPECT_EQ(got[0].type, KeyPress);
        EXPECT_EQ(got[1].type, KeyRelease);
        EXPECT_EQ(symbol_of(got[0]), c.symbol) << std::hex << c.units[0];
        EXPECT_EQ(input_counters().taken, before.taken + 2 * c.units.size());
        EXPECT_EQ(input_counters().refused, before.refused);
    }
}

// The spare key takes each character's symbol for as long as a client may
// need to read it, then gets its own back.
TEST_F(XInput, UnicodeLeavesTheKeyMapAsItWas) {
    arrived();
    std::this_thread::sleep_for(1500ms); // what earlier tests typed has settled
    const std::vector<KeySym> before = test::key_map(d);
    for (std::uint16_t unit : {0x00E9, 0x20AC, 0x00E9}) {
        send_unicode(unit, true);
        send_unicode(unit, false);
    }
    auto got = arrived();
    ASSERT_EQ(got.size(), 6u);
    EXPECT_EQ(symbol_of(got[4]), XK_eacute);
    EXPECT_NE(test::key_map(d), before);
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (test::key_map(d) != before && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(test::key_map(d), before);
}

TEST_F(XInput, KeysWithoutAnXCounterpartAreRefused) {
    arrived();
    auto before = input_counters();
    send_scancode(0x7F, true, true);   // no such extended key
    send_scancode(0x100, false, true); // past the last X key code
    send_unicode(0xDE00, true);        // the second half of a pair alone
    send_unicode(0x0001, true);        // a control character
    auto after = input_counters();
    EXPECT_EQ(after.taken, before.taken);
    EXPECT_EQ(after.refused, before.refused + 4);
    EXPECT_EQ(after.last_error, static_cast<std::uint32_t>(EINVAL));
    EXPECT_TRUE(arrived().empty());
}

TEST_F(XInput, ButtonsAndWheelSteps) {
    send_mouse_move(640, 480, 100, 100);
    arrived();
    const unsigned x_button[] = {1, 3, 2, 8, 9};
    for (std::uint8_t b = 0; b < 5; ++b) {
        send_button(b, true);
        send_button(b, false);
        auto got = arrived();
        ASSERT_EQ(got.size(), 2u) << int(b);
        EXPECT_EQ(got[0].type, ButtonPress);
        EXPECT_EQ(got[0].xbutton.button, x_button[b]);
        EXPECT_EQ(got[1].type, ButtonRelease);
        EXPECT_EQ(got[1].xbutton.button, x_button[b]);
    }

    struct Case {
        std::int32_t vertical, horizontal;
        std::vector<unsigned> clicks;
    };
    const Case cases[] = {
        {240, 0, {4, 4}},       {-120, 0, {5}}, {0, 120, {7}}, {0, -360, {6, 6, 6}},
        {-120, 240, {5, 7, 7}}, {60, 0, {}},    {60, 0, {4}}, // halves add up
    };
    for (const Case& c : cases) {
        auto before = input_counters().taken;
        send_wheel(c.vertical, c.horizontal);
        std::vector<unsigned> clicks;
        for (const XEvent& e : arrived()) {
            if (e.type == ButtonPress) {
                clicks.push_back(e.xbutton.button);
            }
        }
        EXPECT_EQ(clicks, c.clicks) << c.vertical << "," << c.horizontal;
        EXPECT_EQ(input_counters().taken,
                  before + (c.vertical != 0 ? 1 : 0) + (c.horizontal != 0 ? 1 : 0));
    }
}

} // namespace
} // namespace qhr
