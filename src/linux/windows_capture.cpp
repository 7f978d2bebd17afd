// Screen capture on Linux: the X display named by DISPLAY, read through a
// shared-memory image, with the damage extension telling what changed.
#include "windows_capture.hpp"

#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "linux/x11.hpp"
#include "windows_capture_state.hpp"

namespace qhr {

namespace {

namespace cs = capture_status;
using Clock = std::chrono::steady_clock;

std::string display_name() {
    const char* name = std::getenv("DISPLAY");
    return name == nullptr ? std::string() : std::string(name);
}

StatusError failure(std::uint32_t code, Error error) {
    return StatusError{code, std::move(error)};
}

Error lost_error() {
    return Error(fmt::format("the connection to the X display \"{}\" was lost", display_name()));
}

// One connection to the X server with the screen's image, its damage
// object and the region that takes the damage; all released together.
class XScreen {
public:
    XScreen() = default;
    XScreen(const XScreen&) = delete;
    XScreen& operator=(const XScreen&) = delete;
    ~XScreen() {
        if (!display) {
            return;
        }
        // A connection whose server went away takes no more requests: only
        // what lies on this side is let go of.
        if (x11::broken(display)) {
            release_local();
            return;
        }
        if (region != 0) {
            XFixesDestroyRegion(display.get(), region);
        }
        if (damage != 0) {
            XDamageDestroy(display.get(), damage);
        }
        if (attached) {
            XShmDetach(display.get(), &shm);
            XSync(display.get(), False);
        }
        release_local();
        x11::take_error();
    }

    void release_local() {
        if (image != nullptr) {
            image->data = nullptr; // the shared segment is not Xlib's to free
            XDestroyImage(image);
            image = nullptr;
        }
        if (shm.shmaddr != nullptr && shm.shmaddr != reinterpret_cast<char*>(-1)) {
            shmdt(shm.shmaddr);
            shm.shmaddr = nullptr;
        }
    }

    x11::DisplayPtr display;
    Window root = 0;
    int damage_event = 0;
    XShmSegmentInfo shm{0, -1, nullptr, False};
    bool attached = false;
    XImage* image = nullptr;
    Damage damage = 0;
    XserverRegion region = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

std::expected<std::unique_ptr<XScreen>, StatusError> open_screen() {
    auto s = std::make_unique<XScreen>();
    s->display = x11::open_display();
    if (!s->display) {
        // Tried again later when the screen was taken away.
        return std::unexpected(
            failure(cs::NOT_CURRENTLY_AVAILABLE,
                    Error(fmt::format("the X display \"{}\" cannot be opened", display_name()))));
    }
    Display* d = s->display.get();
    int screen = DefaultScreen(d);
    s->root = RootWindow(d, screen);
    s->width = static_cast<std::uint32_t>(DisplayWidth(d, screen));
    s->height = static_cast<std::uint32_t>(DisplayHeight(d, screen));

    int error_base = 0;
    if (!XShmQueryExtension(d)) {
        return std::unexpected(failure(cs::FAIL, Error("the X server has no MIT-SHM extension")));
    }
    if (!XDamageQueryExtension(d, &s->damage_event, &error_base)) {
        return std::unexpected(failure(cs::FAIL, Error("the X server has no DAMAGE extension")));
    }
    int fixes_event = 0;
    if (!XFixesQueryExtension(d, &fixes_event, &error_base)) {
        return std::unexpected(failure(cs::FAIL, Error("the X server has no XFIXES extension")));
    }

    Visual* visual = DefaultVisual(d, screen);
    int depth = DefaultDepth(d, screen);
    s->image = XShmCreateImage(d, visual, static_cast<unsigned>(depth), ZPixmap, nullptr, &s->shm,
                               s->width, s->height);
    if (s->image == nullptr) {
        return std::unexpected(failure(cs::FAIL, Error("XShmCreateImage failed")));
    }
    // The frame is handed on as blue, green, red, alpha bytes.
    XImage* im = s->image;
    if (im->bits_per_pixel != 32 || im->byte_order != LSBFirst || im->red_mask != 0xFF0000 ||
        im->green_mask != 0xFF00 || im->blue_mask != 0xFF) {
        return std::unexpected(failure(
            cs::FAIL, Error(fmt::format("the screen's pixels are not 32-bit BGRA (depth {}, {} "
                                        "bits a pixel)",
                                        depth, im->bits_per_pixel))));
    }
    std::size_t bytes = static_cast<std::size_t>(im->bytes_per_line) * s->height;
    s->shm.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (s->shm.shmid < 0) {
        return std::unexpected(failure(cs::FAIL, Error::last_os().context("shmget")));
    }
    // Writable: a 24-bit screen's padding is set opaque in place.
    s->shm.shmaddr = static_cast<char*>(shmat(s->shm.shmid, nullptr, 0));
    int shmat_errno = errno;
    // Gone as soon as both sides have let go of it.
    if (s->shm.shmaddr == reinterpret_cast<char*>(-1)) {
        shmctl(s->shm.shmid, IPC_RMID, nullptr);
        return std::unexpected(failure(cs::FAIL, Error::os(shmat_errno).context("shmat")));
    }
    im->data = s->shm.shmaddr;
    s->shm.readOnly = False; // the server writes into it
    x11::take_error();
    XShmAttach(d, &s->shm);
    XSync(d, False);
    shmctl(s->shm.shmid, IPC_RMID, nullptr);
    if (int code = x11::take_error(); code != Success) {
        return std::unexpected(
            failure(cs::FAIL, Error(fmt::format("XShmAttach (X error {})", code))));
    }
    s->attached = true;

    s->damage = XDamageCreate(d, s->root, XDamageReportNonEmpty);
    s->region = XFixesCreateRegion(d, nullptr, 0);
    // A change of the screen's size shows as the root window's new geometry.
    XSelectInput(d, s->root, StructureNotifyMask);
    XSync(d, False);
    if (int code = x11::take_error(); code != Success) {
        return std::unexpected(
            failure(cs::FAIL, Error(fmt::format("XDamageCreate (X error {})", code))));
    }
    // A new damage object starts with the whole screen damaged; the first
    // frame reports the whole screen anyway, read after this.
    XDamageSubtract(d, s->damage, None, None);
    XSync(d, False);
    XEvent event;
    while (XCheckTypedEvent(d, s->damage_event + XDamageNotify, &event)) {
    }
    if (x11::broken(s->display)) {
        // Gone while it was being set up: as if it could not be opened.
        return std::unexpected(failure(cs::NOT_CURRENTLY_AVAILABLE, lost_error()));
    }
    return s;
}

// Sets the fourth byte of each of `pixels` 32-bit pixels to 0xFF, in blocks
// of a fixed size the compiler can vectorize.
void make_opaque(std::uint8_t* at, std::size_t pixels) {
    constexpr std::size_t BLOCK = 16;
    std::uint32_t block[BLOCK];
    std::size_t i = 0;
    for (; i + BLOCK <= pixels; i += BLOCK) {
        std::memcpy(block, at + i * 4, sizeof block);
        for (auto& p : block) {
            p |= 0xFF000000u;
        }
        std::memcpy(at + i * 4, block, sizeof block);
    }
    for (; i < pixels; ++i) {
        at[i * 4 + 3] = 0xFF;
    }
}

class XDuplication final : public Duplication {
public:
    explicit XDuplication(std::unique_ptr<XScreen> screen)
        : screen_(std::move(screen)), width_(screen_->width), height_(screen_->height) {
        rects_.reserve(64);
    }

    std::int32_t left() const override { return 0; }
    std::int32_t top() const override { return 0; }
    std::uint32_t width() const override { return width_; }
    std::uint32_t height() const override { return height_; }

    AcquireOutcome acquire_next_frame(std::uint32_t timeout_ms) override {
        if (!screen_) {
            return AcquireOutcome{cs::FAIL, {}, false};
        }
        // A new duplication's first frame is the whole desktop, at once.
        if (first_) {
            first_ = false;
            return frame(0);
        }
        Display* d = screen_->display.get();
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
        while (true) {
            bool damaged = false;
            while (XPending(d) > 0) {
                XEvent event;
                XNextEvent(d, &event);
                if (event.type == screen_->damage_event + XDamageNotify) {
                    damaged = true;
                } else if (event.type == ConfigureNotify &&
                           event.xconfigure.window == screen_->root &&
                           (static_cast<std::uint32_t>(event.xconfigure.width) != width_ ||
                            static_cast<std::uint32_t>(event.xconfigure.height) != height_)) {
                    resized_ = true;
                }
            }
            if (x11::broken(screen_->display)) {
                return lost();
            }
            if (resized_) {
                return AcquireOutcome{cs::ACCESS_LOST, {}, false};
            }
            if (damaged) {
                XDamageSubtract(d, screen_->damage, None, screen_->region);
                int count = 0;
                XRectangle* got = XFixesFetchRegion(d, screen_->region, &count);
                rects_.clear();
                for (int i = 0; i < count; ++i) {
                    const XRectangle& r = got[i];
                    rects_.push_back(DirtyRect{r.x, r.y, r.x + r.width, r.y + r.height});
                }
                if (got != nullptr) {
                    XFree(got);
                }
                if (!rects_.empty()) {
                    return frame(static_cast<std::uint32_t>(rects_.size() * sizeof(DirtyRect)));
                }
            }
            auto left = deadline - Clock::now();
            if (left <= Clock::duration::zero()) {
                return AcquireOutcome{cs::FRAME_WAIT_TIMEOUT, {}, false};
            }
            auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
            timespec until{static_cast<time_t>(ns / 1000000000),
                           static_cast<long>(ns % 1000000000)};
            pollfd watch{ConnectionNumber(d), POLLIN, 0};
            if (ppoll(&watch, 1, &until, nullptr) < 0 && errno != EINTR) {
                failure_ = Error::last_os().context("waiting for the X display");
                return AcquireOutcome{cs::FAIL, {}, false};
            }
        }
    }

    Error acquire_error(std::uint32_t code) override {
        if (code == cs::FAIL && failure_) {
            return *failure_;
        }
        if (code == cs::ACCESS_LOST) {
            return Error("the X screen changed its size");
        }
        return Error::status(code);
    }

    Result<void> open_texture() override { return {}; }

    std::optional<std::uint32_t> dirty_rects(std::span<DirtyRect> buffer) override {
        std::size_t n = std::min(buffer.size(), rects_.size());
        std::copy_n(rects_.begin(), n, buffer.begin());
        return static_cast<std::uint32_t>(rects_.size() * sizeof(DirtyRect));
    }

    // The shared image is the mapped image: the next step's read replaces it.
    Result<MappedImage> map_frame() override {
        if (!screen_) {
            return fail(failure_.value_or(lost_error()));
        }
        Display* d = screen_->display.get();
        if (!XShmGetImage(d, screen_->root, screen_->image, 0, 0, AllPlanes)) {
            if (x11::broken(screen_->display)) {
                lost();
                return fail(*failure_);
            }
            return failf("the screen's image could not be read (XShmGetImage, X error {})",
                         x11::take_error());
        }
        auto* data = reinterpret_cast<std::uint8_t*>(screen_->image->data);
        std::uint64_t pitch = static_cast<std::uint64_t>(screen_->image->bytes_per_line);
        if (screen_->image->depth != 32) {
            // A 24-bit screen's fourth byte is padding with no meaning; the
            // desktop's pixels are opaque, as the duplication gives them.
            // Only the changed rectangles are read (all of the first frame).
            if (rects_.empty()) {
                make_opaque(data, pitch * height_ / 4);
            }
            for (const DirtyRect& r : rects_) {
                const auto left = static_cast<std::uint32_t>(std::max(r.left, 0));
                const auto right =
                    std::min(static_cast<std::uint32_t>(std::max(r.right, 0)), width_);
                const auto top = static_cast<std::uint32_t>(std::max(r.top, 0));
                const auto bottom =
                    std::min(static_cast<std::uint32_t>(std::max(r.bottom, 0)), height_);
                for (std::uint32_t y = top; left < right && y < bottom; ++y) {
                    make_opaque(data + y * pitch + left * 4, right - left);
                }
            }
        }
        return MappedImage{std::span<const std::uint8_t>(data, pitch * height_), pitch};
    }

    void unmap_frame() override {}

    void release_frame() override { rects_.clear(); }

    void drop_duplication() override { screen_.reset(); }

private:
    // The X server went away: the connection is closed at once, and this
    // duplication gives only the error from here on.
    AcquireOutcome lost() {
        failure_ = lost_error();
        screen_.reset();
        return AcquireOutcome{cs::FAIL, {}, false};
    }

    AcquireOutcome frame(std::uint32_t metadata) {
        frames_ += 1;
        return AcquireOutcome{0, FrameInfo{frames_, metadata}, true};
    }

    std::unique_ptr<XScreen> screen_;
    std::uint32_t width_;
    std::uint32_t height_;
    bool first_ = true;
    bool resized_ = false;
    std::int64_t frames_ = 0;
    std::vector<DirtyRect> rects_;
    std::optional<Error> failure_;
};

class XPlatform final : public CapturePlatform {
public:
    bool input_desktop_open() override { return qhr::input_desktop_open(); }
    std::expected<std::unique_ptr<Duplication>, StatusError> create_duplication() override {
        auto screen = open_screen();
        if (!screen) {
            return std::unexpected(std::move(screen.error()));
        }
        return std::make_unique<XDuplication>(std::move(*screen));
    }
    void sleep(std::chrono::nanoseconds time) override { std::this_thread::sleep_for(time); }
};

} // namespace

// The display that shows the console takes connections.
bool input_desktop_open() {
    return static_cast<bool>(x11::open_display());
}

Result<Capture> open_capture() {
    return open_capture_on(std::make_unique<XPlatform>(), "the screen could not be captured (X11)");
}

} // namespace qhr
