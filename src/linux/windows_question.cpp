// The question box and the stop mark on Linux: Xlib windows on the display
// named by DISPLAY. The console's X server may have no window manager, so the
// box places, raises and focuses itself; the mark is an override-redirect
// window that never takes the keyboard.
#include "windows_question.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <algorithm>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "base/thread.hpp"
#include "linux/x11.hpp"

namespace qhr {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int MARGIN = 16;
constexpr int WRAP_WIDTH = 480;
constexpr int BUTTON_WIDTH = 88;
constexpr int BUTTON_HEIGHT = 26;
constexpr int BUTTON_GAP = 12;

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&&) = delete;
    ~Fd() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    int get() const { return fd_; }

private:
    int fd_;
};

// What the box and the mark draw with on one connection.
struct Ink {
    Ink(Display* display, const char* background_name) : display(display) {
        const int screen = DefaultScreen(display);
        font = XLoadQueryFont(display, "fixed");
        if (font == nullptr) {
            font = XQueryFont(display, XGContextFromGC(DefaultGC(display, screen)));
            loaded = false;
        }
        black = BlackPixel(display, screen);
        background = color(background_name, WhitePixel(display, screen));
        caption = color("#1f3f7f", black);
        gc = XCreateGC(display, RootWindow(display, screen), 0, nullptr);
        XSetForeground(display, gc, black);
        if (font != nullptr && loaded) {
            XSetFont(display, gc, font->fid);
        }
    }
    Ink(const Ink&) = delete;
    Ink& operator=(const Ink&) = delete;
    ~Ink() {
        XFreeGC(display, gc);
        if (font != nullptr) {
            loaded ? XFreeFont(display, font) : XFreeFontInfo(nullptr, font, 1);
        }
    }

    unsigned long color(const char* name, unsigned long otherwise) const {
        XColor exact{};
        XColor shown{};
        const Colormap map = DefaultColormap(display, DefaultScreen(display));
        return XAllocNamedColor(display, map, name, &shown, &exact) != 0 ? shown.pixel : otherwise;
    }
    int width_of(std::string_view text) const {
        return font == nullptr ? static_cast<int>(text.size()) * 6
                               : XTextWidth(font, text.data(), static_cast<int>(text.size()));
    }
    int ascent() const { return font == nullptr ? 10 : font->ascent; }
    int line_height() const { return font == nullptr ? 14 : font->ascent + font->descent + 2; }
    void draw(Window window, int x, int y, std::string_view text) const {
        XDrawString(display, window, gc, x, y, text.data(), static_cast<int>(text.size()));
    }

    Display* display;
    XFontStruct* font = nullptr;
    bool loaded = true;
    GC gc;
    unsigned long black;
    unsigned long background;
    unsigned long caption;
};

void set_name(Display* display, Window window, std::string_view name) {
    std::string text(name);
    XStoreName(display, window, text.c_str());
    XChangeProperty(display, window, XInternAtom(display, "_NET_WM_NAME", False),
                    XInternAtom(display, "UTF8_STRING", False), 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(text.data()),
                    static_cast<int>(text.size()));
}

// The text in lines that fit the width, paragraphs apart by an empty line.
std::vector<std::string> wrap(const Ink& ink, std::string_view text, int width) {
    std::vector<std::string> lines;
    std::string line;
    std::size_t at = 0;
    while (at <= text.size()) {
        std::size_t end = text.find('\n', at);
        std::string_view paragraph =
            text.substr(at, end == std::string_view::npos ? end : end - at);
        at = end == std::string_view::npos ? text.size() + 1 : end + 1;
        if (paragraph.empty()) {
            lines.emplace_back();
            continue;
        }
        line.clear();
        std::size_t word_at = 0;
        while (word_at < paragraph.size()) {
            std::size_t space = paragraph.find(' ', word_at);
            std::string_view word = paragraph.substr(
                word_at, space == std::string_view::npos ? space : space - word_at);
            word_at = space == std::string_view::npos ? paragraph.size() : space + 1;
            std::string longer = line.empty() ? std::string(word) : line + " " + std::string(word);
            if (!line.empty() && ink.width_of(longer) > width) {
                lines.push_back(line);
                line = std::string(word);
            } else {
                line = std::move(longer);
            }
        }
        lines.push_back(line);
    }
    return lines;
}

bool obscured(const XEvent& event) {
    return event.type == VisibilityNotify && event.xvisibility.state != VisibilityUnobscured;
}

// Waits for the connection's events, or the fd, at most the time given.
// Gives whether the fd is readable.
bool wait_for(Display* display, int fd, std::chrono::milliseconds time) {
    pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {fd, POLLIN, 0}};
    ::poll(fds, fd >= 0 ? 2 : 1, static_cast<int>(std::max<long long>(time.count(), 0)));
    return fd >= 0 && (fds[1].revents & POLLIN) != 0;
}

// ---- the box ------------------------------------------------------------------------

struct Box {
    Window frame = 0;
    Window text = 0;
    Window yes = 0;
    Window no = 0;
    int caption_height = 0;
    std::vector<std::string> lines;
};

Box make_box(Display* display, const Ink& ink, std::string_view text) {
    const int screen = DefaultScreen(display);
    Box box;
    box.lines = wrap(ink, text, WRAP_WIDTH);
    int text_width = 0;
    for (const std::string& line : box.lines) {
        text_width = std::max(text_width, ink.width_of(line));
    }
    const int text_height = static_cast<int>(box.lines.size()) * ink.line_height();
    const int buttons_width = 2 * BUTTON_WIDTH + BUTTON_GAP;
    const int width = std::max(text_width, buttons_width) + 2 * MARGIN;
    // Without a window manager there is no title bar: the box draws its own.
    const int caption_height = ink.line_height() + 8;
    const int height = caption_height + MARGIN + text_height + MARGIN + BUTTON_HEIGHT + MARGIN;
    const int x = std::max(0, (DisplayWidth(display, screen) - width) / 2);
    const int y = std::max(0, (DisplayHeight(display, screen) - height) / 2);

    box.frame = XCreateSimpleWindow(display, RootWindow(display, screen), x, y,
                                    static_cast<unsigned>(width), static_cast<unsigned>(height), 1,
                                    ink.black, ink.background);
    set_name(display, box.frame, QUESTION_CAPTION);
    XSizeHints size{};
    size.flags = USPosition | USSize | PMinSize | PMaxSize;
    size.x = x;
    size.y = y;
    size.width = size.min_width = size.max_width = width;
    size.height = size.min_height = size.max_height = height;
    XSetWMNormalHints(display, box.frame, &size);
    XWMHints hints{};
    hints.flags = InputHint;
    hints.input = True;
    XSetWMHints(display, box.frame, &hints);
    // For a window manager, if there is one: above the others.
    Atom above = XInternAtom(display, "_NET_WM_STATE_ABOVE", False);
    XChangeProperty(display, box.frame, XInternAtom(display, "_NET_WM_STATE", False), XA_ATOM, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(&above), 1);
    XSelectInput(display, box.frame,
                 ExposureMask | KeyPressMask | StructureNotifyMask | VisibilityChangeMask);

    // The text and the buttons are windows of their own, named by what they
    // show, as the controls of a message box are.
    box.caption_height = caption_height;
    box.text =
        XCreateSimpleWindow(display, box.frame, MARGIN, caption_height + MARGIN,
                            static_cast<unsigned>(std::max(text_width, 1)),
                            static_cast<unsigned>(text_height), 0, ink.black, ink.background);
    set_name(display, box.text, text);
    XSelectInput(display, box.text, ExposureMask);

    const int buttons_x = (width - buttons_width) / 2;
    const int buttons_y = height - MARGIN - BUTTON_HEIGHT;
    // No is the default button: the wider border.
    box.yes = XCreateSimpleWindow(display, box.frame, buttons_x, buttons_y, BUTTON_WIDTH,
                                  BUTTON_HEIGHT, 1, ink.black, ink.background);
    box.no =
        XCreateSimpleWindow(display, box.frame, buttons_x + BUTTON_WIDTH + BUTTON_GAP, buttons_y,
                            BUTTON_WIDTH, BUTTON_HEIGHT, 3, ink.black, ink.background);
    set_name(display, box.yes, "Yes");
    set_name(display, box.no, "No");
    for (Window button : {box.yes, box.no}) {
        XSelectInput(display, button, ExposureMask | ButtonPressMask | ButtonReleaseMask);
    }
    XMapSubwindows(display, box.frame);
    XMapRaised(display, box.frame);
    return box;
}

void draw_box(const Ink& ink, const Box& box, Window window) {
    if (window == box.frame) {
        XWindowAttributes a{};
        XGetWindowAttributes(ink.display, box.frame, &a);
        XSetForeground(ink.display, ink.gc, ink.caption);
        XFillRectangle(ink.display, box.frame, ink.gc, 0, 0, static_cast<unsigned>(a.width),
                       static_cast<unsigned>(box.caption_height));
        XSetForeground(ink.display, ink.gc, ink.background);
        ink.draw(box.frame, MARGIN / 2, (box.caption_height + ink.ascent()) / 2 - 1,
                 QUESTION_CAPTION);
        XSetForeground(ink.display, ink.gc, ink.black);
    } else if (window == box.text) {
        for (std::size_t i = 0; i < box.lines.size(); ++i) {
            ink.draw(box.text, 0, ink.ascent() + static_cast<int>(i) * ink.line_height(),
                     box.lines[i]);
        }
    } else if (window == box.yes || window == box.no) {
        std::string_view label = window == box.yes ? "Yes" : "No";
        ink.draw(window, (BUTTON_WIDTH - ink.width_of(label)) / 2,
                 (BUTTON_HEIGHT + ink.ascent()) / 2 - 1, label);
    }
}

bool inside(const XButtonEvent& event, int width, int height) {
    return event.x >= 0 && event.y >= 0 && event.x < width && event.y < height;
}

} // namespace

AskResult ask_at_screen(std::uint16_t seconds) {
    const std::string text = question_text(seconds);
    const Clock::time_point shown_at = Clock::now();
    const Clock::time_point deadline = shown_at + std::chrono::seconds(seconds);
    x11::DisplayPtr display = x11::open_display();
    if (!display) {
        return Clock::now() >= deadline ? AskResult::TimedOut : AskResult::No;
    }
    Display* d = display.get();
    Ink ink(d, "gray85");
    Box box = make_box(d, ink, text);
    XFlush(d);

    std::optional<AskResult> answer;
    Window pressed = 0;
    while (!answer) {
        while (!answer && XPending(d) > 0) {
            XEvent event;
            XNextEvent(d, &event);
            if (event.type == MapNotify && event.xmap.window == box.frame) {
                XSetInputFocus(d, box.frame, RevertToParent, CurrentTime);
            } else if (obscured(event) && event.xvisibility.window == box.frame) {
                XRaiseWindow(d, box.frame);
                XSetInputFocus(d, box.frame, RevertToParent, CurrentTime);
            } else if (event.type == Expose && event.xexpose.count == 0) {
                draw_box(ink, box, event.xexpose.window);
            } else if (event.type == KeyPress) {
                // From the keyboard only No can be chosen.
                KeySym key = XLookupKeysym(&event.xkey, 0);
                if (key == XK_n || key == XK_N || key == XK_Escape) {
                    answer = AskResult::No;
                }
            } else if (event.type == ButtonPress && event.xbutton.button == Button1) {
                const bool counts = grace_passed(Clock::now() - shown_at);
                pressed = counts ? event.xbutton.window : 0;
            } else if (event.type == ButtonRelease && event.xbutton.button == Button1) {
                const Window released = std::exchange(pressed, 0);
                if (released != 0 && released == event.xbutton.window &&
                    inside(event.xbutton, BUTTON_WIDTH, BUTTON_HEIGHT)) {
                    if (released == box.yes) {
                        answer = AskResult::Yes;
                    } else if (released == box.no) {
                        answer = AskResult::No;
                    }
                }
            }
        }
        const Clock::time_point now = Clock::now();
        if (now >= deadline) {
            // Whatever came with it: the time is up.
            answer = AskResult::TimedOut;
        } else if (!answer && x11::broken(display)) {
            // The screen went away with the box, as a box that fails: No.
            answer = AskResult::No;
        }
        if (!answer) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
            wait_for(d, -1,
                     std::min<std::chrono::milliseconds>(left + std::chrono::milliseconds(1),
                                                         TIMER_POLL));
        }
    }
    XDestroyWindow(d, box.frame);
    XSync(d, False);
    x11::take_error();
    return *answer;
}

// ---- the mark ------------------------------------------------------------------------

struct StopMark::Shown {
    Fd quit;
    std::thread thread;
};

void StopMark::ShownDeleter::operator()(Shown* shown) const {
    delete shown;
}

namespace {

// The mark's own thread: its connection, its window and its events until a
// click or the quit fd.
void mark_thread(std::promise<void> started, int quit_fd, std::function<void(std::string_view)> log,
                 StopAction action) {
    x11::DisplayPtr display = x11::open_display();
    Display* d = display.get();
    Window window = 0;
    std::optional<Ink> ink;
    if (d != nullptr) {
        const int screen = DefaultScreen(d);
        ink.emplace(d, "#ffd75f");
        XSetWindowAttributes attributes{};
        attributes.override_redirect = True;
        attributes.background_pixel = ink->background;
        attributes.event_mask =
            ExposureMask | ButtonPressMask | ButtonReleaseMask | VisibilityChangeMask;
        window =
            XCreateWindow(d, RootWindow(d, screen), mark_x(DisplayWidth(d, screen)), 0, MARK_WIDTH,
                          MARK_HEIGHT, 0, CopyFromParent, InputOutput, CopyFromParent,
                          CWOverrideRedirect | CWBackPixel | CWEventMask, &attributes);
        set_name(d, window, MARK_TEXT);
        // Never the keyboard's.
        XWMHints hints{};
        hints.flags = InputHint;
        hints.input = False;
        XSetWMHints(d, window, &hints);
        XMapRaised(d, window);
        XSync(d, False);
        if (x11::take_error() != Success) {
            window = 0;
        }
    }
    started.set_value();
    if (window == 0) {
        log("the mark could not be shown");
        return;
    }

    bool clicked = false;
    bool quit = false;
    while (!clicked && !quit) {
        while (!clicked && XPending(d) > 0) {
            XEvent event;
            XNextEvent(d, &event);
            if (event.type == Expose && event.xexpose.count == 0) {
                XDrawRectangle(d, window, ink->gc, 0, 0, MARK_WIDTH - 1, MARK_HEIGHT - 1);
                ink->draw(window, (MARK_WIDTH - ink->width_of(MARK_TEXT)) / 2,
                          (MARK_HEIGHT + ink->ascent()) / 2 - 1, MARK_TEXT);
            } else if (obscured(event)) {
                XRaiseWindow(d, window);
            } else if (event.type == ButtonRelease && event.xbutton.button == Button1 &&
                       event.xbutton.window == window) {
                clicked = true;
            }
        }
        if (x11::broken(display)) {
            // The screen went away with the mark: no click will come.
            break;
        }
        if (!clicked) {
            quit = wait_for(d, quit_fd, std::chrono::hours(1));
        }
    }
    XDestroyWindow(d, window);
    XSync(d, False);
    ink.reset();
    display.reset();
    if (clicked) {
        log("the person clicked the mark: the viewer is stopped");
        action();
    }
}

} // namespace

void show_mark(StopMark& mark, StopAction action) {
    remove_mark(mark);
    Fd quit(::eventfd(0, EFD_CLOEXEC));
    if (quit.get() < 0) {
        // Without a way to take it down again, no mark is shown.
        if (mark.log) {
            mark.log("the mark could not be shown");
        }
        return;
    }
    std::promise<void> started;
    std::future<void> ready = started.get_future();
    std::thread thread =
        spawn_thread(mark_thread, std::move(started), quit.get(), mark.log, std::move(action));
    ready.wait();
    mark.shown.reset(new StopMark::Shown{std::move(quit), std::move(thread)});
}

void remove_mark(StopMark& mark) {
    if (!mark.shown) {
        return;
    }
    auto shown = std::move(mark.shown);
    const std::uint64_t one = 1;
    // The thread may have ended after a click: then nobody reads this.
    (void)::write(shown->quit.get(), &one, sizeof one);
    if (shown->thread.joinable()) {
        shown->thread.join();
    }
}

} // namespace qhr
