// The capture step's rules, the same on every platform.
#include "windows_capture.hpp"

#include <algorithm>
#include <limits>

#include "windows_capture_state.hpp"

namespace qhr {

namespace capture_status {

bool is_transient(std::uint32_t code) {
    switch (code) {
    case UNSUPPORTED:
    case NOT_CURRENTLY_AVAILABLE:
    case ACCESS_LOST:
    case SESSION_DISCONNECTED:
    case ACCESS_DENIED:
        return true;
    default:
        return false;
    }
}

bool is_access_loss(std::uint32_t code) {
    return code == ACCESS_LOST || code == INVALID_CALL;
}

} // namespace capture_status

struct FramePixels::Lease {
    std::span<const std::uint8_t> view;
    std::vector<std::uint8_t> own;
};

FramePixels::FramePixels(std::vector<std::uint8_t> own) : lease_(std::make_shared<Lease>()) {
    lease_->own = std::move(own);
    lease_->view = lease_->own;
}

FramePixels FramePixels::lend(std::span<const std::uint8_t> pixels, std::weak_ptr<Lease>& lease) {
    FramePixels lent;
    lent.lease_ = std::make_shared<Lease>();
    lent.lease_->view = pixels;
    lease = lent.lease_;
    return lent;
}

void FramePixels::take_back(std::weak_ptr<Lease>& lease) {
    if (std::shared_ptr<Lease> held = lease.lock()) {
        held->own.assign(held->view.begin(), held->view.end());
        held->view = held->own;
    }
    lease.reset();
}

std::span<const std::uint8_t> FramePixels::bytes() const {
    return lease_ ? lease_->view : std::span<const std::uint8_t>();
}

Capture::State::~State() {
    FramePixels::take_back(lent);
    if (parts) {
        parts->unmap_frame();
    }
}

Capture::Capture(std::unique_ptr<State> state) : state_(std::move(state)) {}
Capture::Capture(Capture&&) noexcept = default;
Capture& Capture::operator=(Capture&&) noexcept = default;
Capture::~Capture() = default;

std::uint16_t Capture::width() const {
    return state_->width;
}
std::uint16_t Capture::height() const {
    return state_->height;
}
std::int32_t Capture::left() const {
    return state_->left;
}
std::int32_t Capture::top() const {
    return state_->top;
}

void Capture::set_log(std::function<void(std::string_view)> log) {
    state_->log = log ? std::move(log) : [](std::string_view) {
    };
}

std::vector<Rect> clip_dirty_rects(std::span<const DirtyRect> rects, std::uint16_t width,
                                   std::uint16_t height) {
    const std::int32_t w = width;
    const std::int32_t h = height;
    std::vector<Rect> out;
    out.reserve(rects.size());
    for (const DirtyRect& r : rects) {
        std::int32_t left = std::clamp(r.left, 0, w);
        std::int32_t top = std::clamp(r.top, 0, h);
        std::int32_t right = std::clamp(r.right, left, w);
        std::int32_t bottom = std::clamp(r.bottom, top, h);
        if (right == left || bottom == top) {
            continue;
        }
        out.push_back(Rect{static_cast<std::uint16_t>(left), static_cast<std::uint16_t>(top),
                           static_cast<std::uint16_t>(right - left),
                           static_cast<std::uint16_t>(bottom - top)});
    }
    return out;
}

std::uint32_t wait_milliseconds(std::chrono::nanoseconds wait) {
    if (wait.count() <= 0) {
        return 0;
    }
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(wait).count();
    return static_cast<std::uint32_t>(
        std::min<long long>(ms, std::numeric_limits<std::uint32_t>::max()));
}

Result<Capture> open_capture_on(std::unique_ptr<CapturePlatform> platform,
                                std::string_view failure_context) {
    auto made = platform->create_duplication();
    if (!made) {
        return fail(std::move(made.error().error).context(std::string(failure_context)));
    }
    std::unique_ptr<Duplication> parts = std::move(*made);
    constexpr std::uint32_t most = std::numeric_limits<std::uint16_t>::max();
    if (parts->width() > most || parts->height() > most) {
        return failf("the screen's mode ({} by {}) is larger than 65535 pixels a side",
                     parts->width(), parts->height());
    }
    auto state = std::make_unique<Capture::State>();
    state->platform = std::move(platform);
    state->left = parts->left();
    state->top = parts->top();
    state->width = static_cast<std::uint16_t>(parts->width());
    state->height = static_cast<std::uint16_t>(parts->height());
    state->parts = std::move(parts);
    state->duplication_present = true;
    state->log = [](std::string_view) {
    };
    return Capture(std::move(state));
}

namespace {

using StepResult = Result<std::optional<CapturedFrame>>;

// The acquired frame is let go of exactly once, whichever way the step leaves.
class HeldFrame {
public:
    explicit HeldFrame(Duplication& duplication) : duplication_(duplication) {}
    HeldFrame(const HeldFrame&) = delete;
    HeldFrame& operator=(const HeldFrame&) = delete;
    ~HeldFrame() { duplication_.release_frame(); }

private:
    Duplication& duplication_;
};

std::chrono::nanoseconds away_pause(std::chrono::nanoseconds wait) {
    return std::max<std::chrono::nanoseconds>(wait, LOST_PAUSE);
}

// Stage A: the screen was taken away; look for it and make the duplication
// again. Gives true when the step goes on to acquire.
Result<bool> take_screen_back(Capture::State& s, std::chrono::nanoseconds wait) {
    s.looks += 1;
    if (!s.platform->input_desktop_open()) {
        s.platform->sleep(away_pause(wait));
        return false;
    }
    s.re_creations += 1;
    auto made = s.platform->create_duplication();
    if (!made) {
        if (capture_status::is_transient(made.error().code)) {
            s.platform->sleep(away_pause(wait));
            return false;
        }
        return fail(std::move(made.error().error)
                        .context("making the capture again, after the screen was taken away"));
    }
    std::unique_ptr<Duplication> parts = std::move(*made);
    if (parts->width() != s.width || parts->height() != s.height) {
        return failf("the screen changed size ({} by {} to {} by {})", s.width, s.height,
                     parts->width(), parts->height());
    }
    s.parts = std::move(parts);
    s.duplication_present = true;
    s.full_frame_needed = true;
    return true;
}

// Stage C: a frame is held.
StepResult take_frame(Capture::State& s, Duplication& duplication, const AcquireOutcome& got) {
    HeldFrame held(duplication);
    if (got.info.last_present_time == 0 && !s.full_frame_needed) {
        return std::nullopt;
    }
    if (!got.has_resource) {
        return fail("no desktop texture");
    }
    QHR_TRY(duplication.open_texture());

    const Rect whole{0, 0, s.width, s.height};
    std::vector<Rect> rects;
    const std::uint32_t metadata = got.info.total_metadata_buffer_size;
    if (s.full_frame_needed || metadata == 0) {
        rects.push_back(whole);
    } else {
        std::vector<DirtyRect> buffer(metadata / sizeof(DirtyRect) + 1);
        std::optional<std::uint32_t> needed = duplication.dirty_rects(buffer);
        if (!needed) {
            rects.push_back(whole);
        } else {
            std::size_t count = std::min<std::size_t>(*needed / sizeof(DirtyRect), buffer.size());
            rects = clip_dirty_rects(std::span(buffer).first(count), s.width, s.height);
        }
    }

    MappedImage image = QHR_TRY(duplication.map_frame());

    const bool was_lost = s.lost;
    s.full_frame_needed = false;
    s.lost = false;
    s.refused_in_a_row = 0;
    if (was_lost) {
        std::uint32_t looks = s.looks;
        std::uint32_t re_creations = s.re_creations;
        s.looks = 0;
        s.re_creations = 0;
        s.log(
            fmt::format("the screen is back (looked for {} times, the capture made again {} times)",
                        looks, re_creations));
    }
    return CapturedFrame{FramePixels::lend(image.pixels, s.lent), std::move(rects),
                         image.row_pitch, s.width, s.height};
}

} // namespace

Result<std::optional<CapturedFrame>> capture_step(Capture& capture, std::chrono::nanoseconds wait) {
    Capture::State& s = capture.state();
    // The last frame's image goes before anything can change or drop it.
    FramePixels::take_back(s.lent);
    if (s.parts) {
        s.parts->unmap_frame();
    }
    if (!s.duplication_present) {
        if (!QHR_TRY(take_screen_back(s, wait))) {
            return std::nullopt;
        }
    }

    // Kept for the rest of the step even when a loss drops the Capture's hold.
    Duplication& duplication = *s.parts;
    AcquireOutcome got = duplication.acquire_next_frame(wait_milliseconds(wait));
    if (got.code == capture_status::FRAME_WAIT_TIMEOUT) {
        return std::nullopt;
    }
    if (capture_status::is_access_loss(got.code)) {
        duplication.drop_duplication();
        s.duplication_present = false;
        if (!s.lost) {
            s.log("the screen was taken away (another desktop, or the display changed): waiting "
                  "for it");
        }
        s.lost = true;
        s.refused_in_a_row += 1;
        if (s.refused_in_a_row > LOST_LIMIT) {
            return failf("the screen does not come back: the capture was refused {} times in a row "
                         "({})",
                         s.refused_in_a_row, duplication.acquire_error(got.code).alternate());
        }
        if (s.refused_in_a_row >= 2) {
            s.platform->sleep(wait);
        }
        return std::nullopt;
    }
    if (!capture_status::succeeded(got.code)) {
        return fail(duplication.acquire_error(got.code).context("AcquireNextFrame"));
    }
    return take_frame(s, duplication, got);
}

} // namespace qhr
