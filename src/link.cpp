#include "link.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "frames.hpp"

namespace qhr {

namespace {

constexpr const char* ENDED_INSIDE = "the link ended inside a message";
constexpr const char* SHORTER = "a message shorter than what it holds";
constexpr const char* LONGER = "a message longer than what it holds";

template <class... F> struct Overloaded : F... { using F::operator()...; };
template <class... F> Overloaded(F...) -> Overloaded<F...>;

void put_u8(std::vector<std::uint8_t>& out, std::uint8_t v) {
    out.push_back(v);
}
void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int shift = 0; shift < 32; shift += 8) {
        out.push_back(static_cast<std::uint8_t>(v >> shift));
    }
}
void put_header(std::vector<std::uint8_t>& out, std::uint8_t kind, std::uint32_t length) {
    put_u8(out, kind);
    put_u32(out, length);
}

bool screen_taken(std::uint16_t width, std::uint16_t height) {
    return width != 0 && height != 0 &&
           static_cast<std::uint64_t>(width) * height <= MAX_SCREEN_PIXELS;
}

Error screen_not_taken(std::uint16_t width, std::uint16_t height) {
    return Error(fmt::format("a screen the link does not take ({} by {})", width, height));
}

std::unexpected<Error> kind_not_had(std::uint8_t kind) {
    return failf("a message of a kind the link does not have ({:#04x})", kind);
}

struct Header {
    std::uint8_t kind;
    std::uint32_t length;
};

// None at an end before the first header byte.
Result<std::optional<Header>> read_header(ByteReader& pipe) {
    std::array<std::uint8_t, HEADER_SIZE> bytes{};
    std::size_t got = 0;
    while (got < bytes.size()) {
        std::size_t n = QHR_TRY(pipe.read(std::span(bytes).subspan(got)));
        if (n == 0) {
            if (got == 0) {
                return std::nullopt;
            }
            return fail(ENDED_INSIDE);
        }
        got += n;
    }
    std::uint32_t length = 0;
    for (int i = 4; i >= 1; --i) {
        length = (length << 8) | bytes[i];
    }
    return Header{bytes[0], length};
}

Result<void> read_body(ByteReader& pipe, std::span<std::uint8_t> body) {
    std::size_t got = QHR_TRY(read_exact(pipe, body));
    if (got < body.size()) {
        return fail(ENDED_INSIDE);
    }
    return {};
}

Result<FrameMessage> parse_hello(MessageReader& body) {
    std::uint16_t version = QHR_TRY(body.read_u16());
    std::uint16_t width = QHR_TRY(body.read_u16());
    std::uint16_t height = QHR_TRY(body.read_u16());
    if (version != LINK_VERSION) {
        return failf("a helper of another version ({}; this is {})", version, LINK_VERSION);
    }
    if (!screen_taken(width, height)) {
        return fail(screen_not_taken(width, height));
    }
    QHR_TRY(body.finish());
    return Hello{LINK_VERSION, width, height};
}

// A picture's body as it comes from the pipe, read as it is parsed so that
// each part's pixels go straight into the part's own buffer. Errors come out
// as they would if the body had been read whole first: the stream's own
// errors and its end inside the body before anything wrong in the body.
class PictureBody {
public:
    PictureBody(ByteReader& pipe, std::uint32_t length) : pipe_(pipe), left_(length) {}

    std::size_t left() const { return left_; }

    // Fills `into` with the body's next bytes. False when fewer are left
    // (nothing is read then) or the stream failed, which drain gives.
    bool take(std::span<std::uint8_t> into) {
        if (into.size() > left_ || failed_) {
            return false;
        }
        Result<void> read = read_body(pipe_, into);
        if (!read) {
            failed_ = std::move(read.error());
            return false;
        }
        left_ -= into.size();
        return true;
    }

    // Reads the rest of the body, dropping it; the stream's error if any.
    Result<void> drain() {
        if (failed_) {
            return fail(std::move(*failed_));
        }
        std::array<std::uint8_t, 16384> scratch;
        while (left_ > 0) {
            const std::size_t n = std::min(left_, scratch.size());
            QHR_TRY(read_body(pipe_, std::span(scratch).first(n)));
            left_ -= n;
        }
        return {};
    }

private:
    ByteReader& pipe_;
    std::size_t left_;
    std::optional<Error> failed_;
};

Result<FrameMessage> parse_picture(PictureBody& body, LinkScreen screen) {
    std::array<std::uint8_t, 2> count_bytes;
    if (!body.take(count_bytes)) {
        return fail(SHORTER);
    }
    std::uint16_t count = QHR_TRY(MessageReader(count_bytes).read_u16());
    if (count == 0 || count > MAX_PARTS) {
        return failf("a picture of {} parts", count);
    }
    Picture picture;
    picture.parts.reserve(count);
    for (std::uint16_t i = 0; i < count; ++i) {
        std::array<std::uint8_t, 8> rect_bytes;
        if (!body.take(rect_bytes)) {
            return fail(SHORTER);
        }
        MessageReader fields(rect_bytes);
        Rect rect;
        rect.x = QHR_TRY(fields.read_u16());
        rect.y = QHR_TRY(fields.read_u16());
        rect.width = QHR_TRY(fields.read_u16());
        rect.height = QHR_TRY(fields.read_u16());
        if (rect.width == 0 || rect.height == 0 ||
            std::uint32_t{rect.x} + rect.width > screen.width ||
            std::uint32_t{rect.y} + rect.height > screen.height) {
            return failf("a part that is not on the screen ({} on {} by {})", debug_form(rect),
                         screen.width, screen.height);
        }
        std::size_t size = std::size_t{rect.width} * rect.height * 4;
        // Never more room than the body has left.
        if (size > body.left()) {
            return fail(SHORTER);
        }
        Part& part = picture.parts.emplace_back();
        part.rect = rect;
        part.pixels.resize(size);
        if (!body.take(part.pixels)) {
            return fail(SHORTER);
        }
    }
    if (body.left() != 0) {
        return fail(LONGER);
    }
    return picture;
}

// A reader over bytes in memory, for decoding a buffer as if it came on a pipe.
class SpanReader final : public ByteReader {
public:
    explicit SpanReader(std::span<const std::uint8_t> bytes) : rest_(bytes) {}
    Result<std::size_t> read(std::span<std::uint8_t> buffer) override {
        std::size_t n = std::min(buffer.size(), rest_.size());
        if (n != 0) {
            std::memcpy(buffer.data(), rest_.data(), n);
        }
        rest_ = rest_.subspan(n);
        return n;
    }

private:
    std::span<const std::uint8_t> rest_;
};

} // namespace

// ---- the body cursor ------------------------------------------------------------

Result<std::uint8_t> MessageReader::read_u8() {
    if (rest_.empty()) {
        return fail(SHORTER);
    }
    std::uint8_t v = rest_[0];
    rest_ = rest_.subspan(1);
    return v;
}

Result<std::uint16_t> MessageReader::read_u16() {
    if (rest_.size() < 2) {
        return fail(SHORTER);
    }
    auto v = static_cast<std::uint16_t>(rest_[0] | (rest_[1] << 8));
    rest_ = rest_.subspan(2);
    return v;
}

Result<std::uint32_t> MessageReader::read_u32() {
    if (rest_.size() < 4) {
        return fail(SHORTER);
    }
    std::uint32_t v = std::uint32_t{rest_[0]} | (std::uint32_t{rest_[1]} << 8) |
                      (std::uint32_t{rest_[2]} << 16) | (std::uint32_t{rest_[3]} << 24);
    rest_ = rest_.subspan(4);
    return v;
}

Result<bool> MessageReader::read_bool() {
    std::uint8_t v = QHR_TRY(read_u8());
    if (v > 1) {
        return failf("a yes or no that is neither ({})", v);
    }
    return v == 1;
}

Result<std::span<const std::uint8_t>> MessageReader::read_bytes(std::size_t n) {
    if (rest_.size() < n) {
        return fail(SHORTER);
    }
    auto bytes = rest_.first(n);
    rest_ = rest_.subspan(n);
    return bytes;
}

Result<void> MessageReader::finish() const {
    if (!rest_.empty()) {
        return fail(LONGER);
    }
    return {};
}

// ---- encoders -------------------------------------------------------------------

namespace {

void put_rect(std::vector<std::uint8_t>& out, const Rect& r) {
    put_u16(out, r.x);
    put_u16(out, r.y);
    put_u16(out, r.width);
    put_u16(out, r.height);
}

// A picture of `count` parts, each its rectangle, its pixels' byte count and
// the pixels appended by `put_pixels`, in one buffer of the exact size.
template <class RectOf, class BytesOf, class PutPixels>
std::vector<std::uint8_t> picture_message(std::size_t count, RectOf rect_of, BytesOf bytes_of,
                                          PutPixels put_pixels) {
    std::size_t body = 2;
    for (std::size_t i = 0; i < count; ++i) {
        body += 8 + bytes_of(i);
    }
    std::vector<std::uint8_t> out;
    out.reserve(HEADER_SIZE + body);
    put_header(out, KIND_PICTURE, static_cast<std::uint32_t>(body));
    put_u16(out, static_cast<std::uint16_t>(count));
    for (std::size_t i = 0; i < count; ++i) {
        put_rect(out, rect_of(i));
        put_pixels(i, out);
    }
    return out;
}

} // namespace

std::vector<std::uint8_t> encode_picture(const CapturedFrame& frame, std::span<const Rect> rects) {
    return picture_message(
        rects.size(), [&](std::size_t i) { return rects[i]; },
        [&](std::size_t i) { return std::size_t{rects[i].width} * rects[i].height * 4; },
        [&](std::size_t i, std::vector<std::uint8_t>& to) {
            const Rect& r = rects[i];
            const std::uint8_t* from = frame.pixels.data() + r.y * frame.row_pitch + r.x * 4;
            for (std::size_t row = 0; row < r.height; ++row) {
                to.insert(to.end(), from, from + std::size_t{r.width} * 4);
                from += frame.row_pitch;
            }
        });
}

std::vector<std::uint8_t> encode_frame_message(const FrameMessage& message) {
    std::vector<std::uint8_t> out;
    std::visit(Overloaded{
                   [&](const Hello& m) {
                       out.reserve(HEADER_SIZE + 6);
                       put_header(out, KIND_HELLO, 6);
                       put_u16(out, m.version);
                       put_u16(out, m.width);
                       put_u16(out, m.height);
                   },
                   [&](const Picture& m) {
                       out = picture_message(
                           m.parts.size(), [&](std::size_t i) { return m.parts[i].rect; },
                           [&](std::size_t i) { return m.parts[i].pixels.size(); },
                           [&](std::size_t i, std::vector<std::uint8_t>& to) {
                               to.insert(to.end(), m.parts[i].pixels.begin(),
                                         m.parts[i].pixels.end());
                           });
                   },
                   [&](const NoChange&) { put_header(out, KIND_NO_CHANGE, 0); },
               },
               message);
    return out;
}

std::vector<std::uint8_t> encode_input_message(const InputMessage& message) {
    std::vector<std::uint8_t> out;
    out.reserve(HEADER_SIZE + 8);
    std::visit(Overloaded{
                   [&](const Key& m) {
                       put_header(out, KIND_KEY, 4);
                       put_u16(out, m.scan_code);
                       put_u8(out, m.extended);
                       put_u8(out, m.down);
                   },
                   [&](const Unicode& m) {
                       put_header(out, KIND_UNICODE, 3);
                       put_u16(out, m.unit);
                       put_u8(out, m.down);
                   },
                   [&](const Move& m) {
                       put_header(out, KIND_MOVE, 4);
                       put_u16(out, m.x);
                       put_u16(out, m.y);
                   },
                   [&](const Button& m) {
                       put_header(out, KIND_BUTTON, 2);
                       put_u8(out, m.button);
                       put_u8(out, m.down);
                   },
                   [&](const Wheel& m) {
                       put_header(out, KIND_WHEEL, 8);
                       put_u32(out, static_cast<std::uint32_t>(m.vertical));
                       put_u32(out, static_cast<std::uint32_t>(m.horizontal));
                   },
               },
               message);
    return out;
}

// ---- readers --------------------------------------------------------------------

Result<std::optional<FrameMessage>> read_frame_message(ByteReader& pipe,
                                                       std::optional<LinkScreen> screen) {
    std::optional<std::uint64_t> picture_bound;
    if (screen && screen_taken(screen->width, screen->height)) {
        picture_bound = std::uint64_t{screen->width} * screen->height * 4 + PICTURE_OVERHEAD;
    }

    std::optional<Header> header = QHR_TRY(read_header(pipe));
    if (!header) {
        return std::nullopt;
    }

    std::uint64_t bound = 0;
    switch (header->kind) {
    case KIND_HELLO:
        if (screen) {
            return kind_not_had(header->kind);
        }
        bound = 6;
        break;
    case KIND_PICTURE:
        if (!picture_bound) {
            return kind_not_had(header->kind);
        }
        bound = *picture_bound;
        break;
    case KIND_NO_CHANGE:
        if (!screen) {
            return kind_not_had(header->kind);
        }
        bound = 0;
        break;
    default:
        return kind_not_had(header->kind);
    }
    if (header->length > bound) {
        return failf("a message longer than its kind can be ({} bytes, at most {})", header->length,
                     bound);
    }

    if (header->kind == KIND_PICTURE) {
        PictureBody body(pipe, header->length);
        Result<FrameMessage> picture = parse_picture(body, *screen);
        QHR_TRY(body.drain());
        return QHR_TRY(std::move(picture));
    }
    std::array<std::uint8_t, 6> storage{};
    std::span<std::uint8_t> bytes = std::span(storage).first(header->length);
    QHR_TRY(read_body(pipe, bytes));
    MessageReader body(bytes);
    if (header->kind == KIND_HELLO) {
        return QHR_TRY(parse_hello(body));
    }
    QHR_TRY(body.finish());
    return NoChange{};
}

Result<std::optional<InputMessage>> read_input_message(ByteReader& pipe) {
    std::optional<Header> header = QHR_TRY(read_header(pipe));
    if (!header) {
        return std::nullopt;
    }
    if (header->kind < KIND_KEY || header->kind > KIND_WHEEL) {
        return kind_not_had(header->kind);
    }
    std::uint32_t bound = INPUT_MAX_BODY[header->kind - KIND_KEY];
    if (header->length > bound) {
        return failf("a message longer than its kind can be ({} bytes, at most {})", header->length,
                     bound);
    }

    std::array<std::uint8_t, 8> storage{};
    std::span<std::uint8_t> bytes = std::span(storage).first(header->length);
    QHR_TRY(read_body(pipe, bytes));

    MessageReader body(bytes);
    InputMessage message;
    switch (header->kind) {
    case KIND_KEY: {
        Key m;
        m.scan_code = QHR_TRY(body.read_u16());
        m.extended = QHR_TRY(body.read_bool());
        m.down = QHR_TRY(body.read_bool());
        message = m;
        break;
    }
    case KIND_UNICODE: {
        Unicode m;
        m.unit = QHR_TRY(body.read_u16());
        m.down = QHR_TRY(body.read_bool());
        message = m;
        break;
    }
    case KIND_MOVE: {
        Move m;
        m.x = QHR_TRY(body.read_u16());
        m.y = QHR_TRY(body.read_u16());
        message = m;
        break;
    }
    case KIND_BUTTON: {
        Button m;
        m.button = QHR_TRY(body.read_u8());
        if (m.button > 4) {
            return failf("a button the link does not have ({})", m.button);
        }
        m.down = QHR_TRY(body.read_bool());
        message = m;
        break;
    }
    default: {
        Wheel m;
        m.vertical = static_cast<std::int32_t>(QHR_TRY(body.read_u32()));
        m.horizontal = static_cast<std::int32_t>(QHR_TRY(body.read_u32()));
        message = m;
        break;
    }
    }
    QHR_TRY(body.finish());
    return message;
}

Result<std::optional<FrameMessage>> decode_frame_message(std::span<const std::uint8_t> bytes,
                                                         std::optional<LinkScreen> screen) {
    SpanReader reader(bytes);
    return read_frame_message(reader, screen);
}

Result<std::optional<InputMessage>> decode_input_message(std::span<const std::uint8_t> bytes) {
    SpanReader reader(bytes);
    return read_input_message(reader);
}

Result<FramesLink> wait_for_hello(std::unique_ptr<ByteReader> pipe) {
    // Returning drops the pipe on every path but the Hello.
    std::optional<FrameMessage> first = QHR_TRY(read_frame_message(*pipe, std::nullopt));
    const Hello* hello = first ? std::get_if<Hello>(&*first) : nullptr;
    if (hello == nullptr) {
        return fail("the helper ended before it said its screen");
    }
    return FramesLink{std::move(pipe), hello->width, hello->height};
}

// ---- the service's input writer ---------------------------------------------------

void send_input(InputWriter& writer, const InputMessage& message) {
    if (writer.broken) {
        return;
    }
    std::vector<std::uint8_t> bytes = encode_input_message(message);
    if (!write_all(*writer.pipe, bytes)) {
        writer.broken = true;
    }
}

// ---- the helper's loops -----------------------------------------------------------

Error send_frames(CaptureSource& capture, ByteWriter& frames_pipe, LinkClock& clock) {
    const std::uint16_t width = capture.width();
    const std::uint16_t height = capture.height();
    if (!screen_taken(width, height)) {
        return screen_not_taken(width, height);
    }
    if (auto written =
            write_all(frames_pipe, encode_frame_message(Hello{LINK_VERSION, width, height}));
        !written) {
        return std::move(written.error());
    }

    std::optional<LinkClock::time_point> last_picture;
    for (;;) {
        if (last_picture) {
            auto passed = clock.now() - *last_picture;
            if (passed <= PICTURE_INTERVAL) {
                clock.sleep_for(PICTURE_INTERVAL - passed);
            }
        }
        auto step = capture.step(CAPTURE_WAIT);
        if (!step) {
            return std::move(step.error());
        }
        std::vector<std::uint8_t> encoded;
        if (const std::optional<CapturedFrame>& frame = *step) {
            if (frame->width != width || frame->height != height) {
                return Error(fmt::format("the screen changed size ({} by {} to {} by {})", width,
                                         height, frame->width, frame->height));
            }
            // The parts of frame_updates, their pixels put straight from the
            // frame into the message: no copy of them is made on the way.
            std::vector<Rect> rects = update_rects(*frame, width, height);
            if (!rects.empty()) {
                last_picture = clock.now();
                encoded = encode_picture(*frame, rects);
            }
        }
        if (encoded.empty()) {
            encoded = encode_frame_message(NoChange{});
        }
        // The frame goes before the message is written.
        step->reset();
        if (auto written = write_all(frames_pipe, encoded); !written) {
            return std::move(written.error());
        }
    }
}

Result<void> run_input_link(ByteReader& input_pipe, std::uint16_t width, std::uint16_t height,
                            Injector& injector) {
    const std::uint16_t last_x = width == 0 ? 0 : width - 1;
    const std::uint16_t last_y = height == 0 ? 0 : height - 1;
    for (;;) {
        std::optional<InputMessage> message = QHR_TRY(read_input_message(input_pipe));
        if (!message) {
            return {};
        }
        std::visit(
            Overloaded{
                [&](const Key& m) { injector.send_scancode(m.scan_code, m.extended, m.down); },
                [&](const Unicode& m) { injector.send_unicode(m.unit, m.down); },
                [&](const Move& m) {
                    injector.send_mouse_move(width, height, std::min(m.x, last_x),
                                             std::min(m.y, last_y));
                },
                [&](const Button& m) { injector.send_button(m.button, m.down); },
                [&](const Wheel& m) {
                    injector.send_wheel(std::clamp(m.vertical, -WHEEL_LIMIT, WHEEL_LIMIT),
                                        std::clamp(m.horizontal, -WHEEL_LIMIT, WHEEL_LIMIT));
                },
            },
            *message);
    }
}

} // namespace qhr
