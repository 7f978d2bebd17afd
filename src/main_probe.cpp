// Probe mode: starts a helper as the service would, reports what it sends for
// a few seconds, moves the pointer once and ends.
#include <chrono>
#include <thread>

#include "link.hpp"
#include "main.hpp"
#include "modes.hpp"

namespace qhr {

namespace {

constexpr std::chrono::seconds PROBE_SECONDS{3};
constexpr std::chrono::milliseconds PROBE_LAST_WAIT{500};

void probe_line(std::string_view text) {
    write_stderr(fmt::format("probe: {}\n", text));
}

// Pixels whose blue, green and red are not all 0; alpha is not looked at.
std::uint64_t pixels_not_black(const Picture& picture) {
    std::uint64_t count = 0;
    for (const Part& part : picture.parts) {
        for (std::size_t i = 0; i + 3 < part.pixels.size(); i += 4) {
            count += (part.pixels[i] | part.pixels[i + 1] | part.pixels[i + 2]) != 0;
        }
    }
    return count;
}

} // namespace

Result<void> run_probe(std::uint16_t x, std::uint16_t y, const std::optional<OsString>& class_id) {
    std::optional<std::string> class_text;
    if (class_id) {
        class_text = display_text(*class_id);
    }
    HelperProcess helper = QHR_TRY(start_helper(false, class_text));
    const LinkScreen screen{helper.frames.width, helper.frames.height};
    probe_line(fmt::format("the helper's screen is {}x{}", screen.width, screen.height));

    const auto deadline = std::chrono::steady_clock::now() + PROBE_SECONDS;
    std::uint32_t pictures = 0;
    std::uint64_t parts = 0;
    std::uint64_t bytes = 0;
    std::uint32_t unchanged = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        std::optional<FrameMessage> message =
            QHR_TRY(ending_on_error(read_frame_message(*helper.frames.pipe, screen)));
        if (!message) {
            return std::unexpected(ending_with(Error("the helper is gone")));
        }
        if (std::holds_alternative<NoChange>(*message)) {
            ++unchanged;
            continue;
        }
        const Picture* picture = std::get_if<Picture>(&*message);
        if (picture == nullptr) {
            continue;
        }
        std::uint64_t picture_bytes = 0;
        for (const Part& part : picture->parts) {
            picture_bytes += part.pixels.size();
        }
        if (pictures == 0) {
            std::optional<Rect> first;
            if (!picture->parts.empty()) {
                first = picture->parts.front().rect;
            }
            probe_line(fmt::format(
                "the first picture: {} part(s), {} bytes, first part {}, {} pixels not black",
                picture->parts.size(), picture_bytes,
                first ? fmt::format("Some({})", debug_form(*first)) : std::string("None"),
                pixels_not_black(*picture)));
        }
        ++pictures;
        parts += picture->parts.size();
        bytes += picture_bytes;
    }
    probe_line(
        fmt::format("in 3 s: {} picture(s), {} part(s), {} bytes; {} time(s) nothing changed",
                    pictures, parts, bytes, unchanged));
    send_input(helper.input, Move{x, y});
    probe_line(fmt::format("the pointer sent to {},{}", x, y));
    std::this_thread::sleep_for(PROBE_LAST_WAIT);
    probe_line("done");
    // The helper ends once its pipes close; the probe's result is what counts.
    mark_process_ending();
    return {};
}

} // namespace qhr
