#include "link.hpp"

#include <gtest/gtest.h>

#include "stream_fakes.hpp"

namespace qhr {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::RecordingWriter;
using testing::ScriptedReader;

void put16(Bytes& b, std::uint16_t v) {
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
}

// A message with the given kind and declared length; the body as given.
Bytes with_length(std::uint8_t kind, std::uint32_t length, const Bytes& body = {}) {
    Bytes b{kind};
    for (int i = 0; i < 4; ++i) {
        b.push_back(static_cast<std::uint8_t>(length >> (8 * i)));
    }
    b.insert(b.end(), body.begin(), body.end());
    return b;
}
Bytes message(std::uint8_t kind, const Bytes& body) {
    return with_length(kind, static_cast<std::uint32_t>(body.size()), body);
}

Bytes hello_body(std::uint16_t version, std::uint16_t width, std::uint16_t height) {
    Bytes b;
    put16(b, version);
    put16(b, width);
    put16(b, height);
    return b;
}

// A picture body whose parts carry only their rectangles' zero pixels.
Bytes picture_body(const std::vector<Rect>& rects, std::uint16_t count) {
    Bytes b;
    put16(b, count);
    for (const Rect& r : rects) {
        put16(b, r.x);
        put16(b, r.y);
        put16(b, r.width);
        put16(b, r.height);
        b.resize(b.size() + std::size_t{r.width} * r.height * 4);
    }
    return b;
}
Bytes picture_body(const std::vector<Rect>& rects) {
    return picture_body(rects, static_cast<std::uint16_t>(rects.size()));
}

std::string error_of(const Result<std::optional<FrameMessage>>& r) {
    return r ? std::string("(no error)") : r.error().alternate();
}
std::string error_of(const Result<std::optional<InputMessage>>& r) {
    return r ? std::string("(no error)") : r.error().alternate();
}

constexpr LinkScreen FULL_HD{1920, 1080};

TEST(LinkEncoding, InputMessagesExactBytes) {
    struct Case {
        InputMessage message;
        Bytes bytes;
    };
    const Case cases[] = {
        {Wheel{-120, 240},
         {0x14, 0x08, 0x00, 0x00, 0x00, 0x88, 0xFF, 0xFF, 0xFF, 0xF0, 0x00, 0x00, 0x00}},
        {Key{0x11D, true, false}, {0x10, 4, 0, 0, 0, 0x1D, 0x01, 1, 0}},
        {Unicode{0x20AC, true}, {0x11, 3, 0, 0, 0, 0xAC, 0x20, 1}},
        {Move{1919, 1079}, {0x12, 4, 0, 0, 0, 0x7F, 0x07, 0x37, 0x04}},
        {Button{4, true}, {0x13, 2, 0, 0, 0, 4, 1}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(encode_input_message(c.message), c.bytes) << c.message.index();
        // Read back one byte at a time, so the header is put together from short reads.
        ScriptedReader reader(c.bytes, 1);
        auto read = read_input_message(reader);
        ASSERT_TRUE(read && *read) << error_of(read);
        EXPECT_EQ(**read, c.message);
    }
}

TEST(LinkEncoding, FrameMessagesExactBytes) {
    EXPECT_EQ(encode_frame_message(Hello{1, 1920, 1080}),
              (Bytes{0x01, 6, 0, 0, 0, 1, 0, 0x80, 0x07, 0x38, 0x04}));
    EXPECT_EQ(encode_frame_message(NoChange{}), (Bytes{0x03, 0, 0, 0, 0}));

    Picture picture;
    picture.parts.push_back(Part{Rect{1, 2, 1, 1}, {10, 11, 12, 13}});
    picture.parts.push_back(Part{Rect{0x102, 3, 2, 1}, {1, 2, 3, 4, 5, 6, 7, 8}});
    const Bytes bytes = encode_frame_message(picture);
    const Bytes expected{0x02, 30, 0, 0, 0, 2, 0,                                 // header, count
                         1,    0,  2, 0, 1, 0, 1, 0, 10, 11, 12, 13,              // first part
                         2,    1,  3, 0, 2, 0, 1, 0, 1,  2,  3,  4,  5, 6, 7, 8}; // second part
    EXPECT_EQ(bytes, expected);
    auto read = decode_frame_message(bytes, LinkScreen{300, 10});
    ASSERT_TRUE(read && *read) << error_of(read);
    EXPECT_EQ(**read, FrameMessage{picture});
}

TEST(LinkFrames, StreamOfMessagesThenTheEnd) {
    Picture picture;
    picture.parts.push_back(Part{Rect{2, 3, 2, 2}, Bytes(16, 0x5A)});
    Bytes stream = encode_frame_message(Hello{1, 64, 48});
    for (const Bytes& m : {encode_frame_message(NoChange{}), encode_frame_message(picture)}) {
        stream.insert(stream.end(), m.begin(), m.end());
    }
    ScriptedReader reader(stream, 3);

    auto hello = read_frame_message(reader, std::nullopt);
    ASSERT_TRUE(hello && *hello) << error_of(hello);
    EXPECT_EQ(**hello, FrameMessage{(Hello{1, 64, 48})});
    const LinkScreen screen{64, 48};
    auto still = read_frame_message(reader, screen);
    ASSERT_TRUE(still && *still) << error_of(still);
    EXPECT_EQ(**still, FrameMessage{NoChange{}});
    auto changed = read_frame_message(reader, screen);
    ASSERT_TRUE(changed && *changed) << error_of(changed);
    EXPECT_EQ(**changed, FrameMessage{picture});
    // Ending exactly between two messages is the end of the link, not an error.
    auto end = read_frame_message(reader, screen);
    ASSERT_TRUE(end) << error_of(end);
    EXPECT_FALSE(*end);
}

// Pictures of several sizes one after the other, read in small pieces: each
// comes whole with its own pixels, and the next starts where it ended.
TEST(LinkFrames, LongerAndShorterPicturesInOneStream) {
    auto picture_of = [](Rect r, std::uint8_t seed) {
        Part p{r, Bytes(std::size_t{r.width} * r.height * 4)};
        for (std::size_t i = 0; i < p.pixels.size(); ++i) {
            p.pixels[i] = static_cast<std::uint8_t>(seed + i);
        }
        Picture picture;
        picture.parts.push_back(std::move(p));
        return picture;
    };
    const std::vector<FrameMessage> sent = {picture_of({0, 0, 64, 48}, 1), NoChange{},
                                            picture_of({5, 6, 3, 2}, 2),
                                            picture_of({0, 0, 16, 16}, 3)};
    Bytes stream;
    for (const FrameMessage& m : sent) {
        const Bytes bytes = encode_frame_message(m);
        stream.insert(stream.end(), bytes.begin(), bytes.end());
    }
    ScriptedReader reader(stream, 1000);
    for (const FrameMessage& want : sent) {
        auto got = read_frame_message(reader, LinkScreen{64, 48});
        ASSERT_TRUE(got && *got) << error_of(got);
        EXPECT_EQ(**got, want);
    }
    auto end = read_frame_message(reader, LinkScreen{64, 48});
    ASSERT_TRUE(end) << error_of(end);
    EXPECT_FALSE(*end);
}

TEST(LinkFrames, ReaderErrors) {
    const Bytes hello = hello_body(1, 1920, 1080);
    Bytes trailing = picture_body({{0, 0, 1, 1}});
    trailing.push_back(0);
    Bytes cut_pixels = picture_body({{0, 0, 2, 2}});
    cut_pixels.pop_back();
    struct Case {
        const char* name;
        Bytes bytes;
        std::optional<LinkScreen> screen;
        std::string error;
    };
    const std::string ended = "the link ended inside a message";
    const std::string shorter = "a message shorter than what it holds";
    const Case cases[] = {
        {"three header bytes", {0x01, 6, 0}, std::nullopt, ended},
        {"inside a body", Bytes(with_length(1, 6, {1, 0, 0x80})), std::nullopt, ended},
        {"second hello", message(1, hello), FULL_HD,
         "a message of a kind the link does not have (0x01)"},
        {"picture before the hello", message(2, picture_body({{0, 0, 1, 1}})), std::nullopt,
         "a message of a kind the link does not have (0x02)"},
        {"no change before the hello", message(3, Bytes{}), std::nullopt,
         "a message of a kind the link does not have (0x03)"},
        {"picture on a screen the link does not take", message(2, picture_body({{0, 0, 1, 1}})),
         LinkScreen{0, 1080}, "a message of a kind the link does not have (0x02)"},
        {"unknown kind, whatever its length", with_length(0xAB, 0xFFFFFFFF), FULL_HD,
         "a message of a kind the link does not have (0xab)"},
        {"input kind on the frames pipe", message(0x10, {0, 0, 0, 0}), FULL_HD,
         "a message of a kind the link does not have (0x10)"},
        {"no change with a body", message(3, Bytes{0}), FULL_HD,
         "a message longer than its kind can be (1 bytes, at most 0)"},
        {"hello of 7 bytes", with_length(1, 7, hello), std::nullopt,
         "a message longer than its kind can be (7 bytes, at most 6)"},
        {"hello of 5 bytes", message(1, Bytes(hello.begin(), hello.end() - 1)), std::nullopt,
         shorter},
        {"picture past the bound", with_length(2, 8'327'171), FULL_HD,
         "a message longer than its kind can be (8327171 bytes, at most 8327170)"},
        {"hello of version 2", message(1, hello_body(2, 1920, 1080)), std::nullopt,
         "a helper of another version (2; this is 1)"},
        {"screen too large", message(1, hello_body(1, 4097, 4096)), std::nullopt,
         "a screen the link does not take (4097 by 4096)"},
        {"screen without width", message(1, hello_body(1, 0, 768)), std::nullopt,
         "a screen the link does not take (0 by 768)"},
        {"picture of no parts", message(2, picture_body({}, 0)), FULL_HD, "a picture of 0 parts"},
        {"picture of 4097 parts", message(2, picture_body({}, 4097)), FULL_HD,
         "a picture of 4097 parts"},
        {"part one pixel past the right edge", message(2, picture_body({{1900, 0, 21, 1}})),
         FULL_HD,
         "a part that is not on the screen (Rect { x: 1900, y: 0, width: 21, height: 1 } on "
         "1920 by 1080)"},
        {"part past the bottom edge", message(2, picture_body({{0, 1079, 1, 2}})), FULL_HD,
         "a part that is not on the screen (Rect { x: 0, y: 1079, width: 1, height: 2 } on "
         "1920 by 1080)"},
        {"part whose end would wrap in 16 bits", message(2, picture_body({{0xFFFF, 0, 2, 1}}, 1)),
         FULL_HD,
         "a part that is not on the screen (Rect { x: 65535, y: 0, width: 2, height: 1 } on "
         "1920 by 1080)"},
        {"part of width 0", message(2, picture_body({{5, 5, 0, 1}})), FULL_HD,
         "a part that is not on the screen (Rect { x: 5, y: 5, width: 0, height: 1 } on 1920 by "
         "1080)"},
        {"later part off the screen", message(2, picture_body({{0, 0, 1, 1}, {0, 0, 1921, 1}})),
         FULL_HD,
         "a part that is not on the screen (Rect { x: 0, y: 0, width: 1921, height: 1 } on 1920 "
         "by 1080)"},
        {"bytes after the last part", message(2, trailing), FULL_HD,
         "a message longer than what it holds"},
        {"pixels cut short", message(2, cut_pixels), FULL_HD, shorter},
        {"rectangle cut short", message(2, {1, 0, 0, 0, 0, 0, 1, 0}), FULL_HD, shorter},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(error_of(decode_frame_message(c.bytes, c.screen)), c.error) << c.name;
    }
}

// A picture is parsed as it is read, but its errors come as if the body had
// been read whole first: the stream's end or error inside the body wins over
// anything wrong in what it holds, however early that shows.
TEST(LinkFrames, TheStreamsEndComesBeforeWhatTheBodyHolds) {
    const Bytes off_screen = picture_body({{1900, 0, 21, 1}, {0, 0, 64, 64}});
    struct Case {
        const char* name;
        Bytes bytes;
        std::optional<std::string> stream_error;
        std::string error;
    };
    const std::string ended = "the link ended inside a message";
    const Case cases[] = {
        {"a part off the screen, the body cut short",
         with_length(2, static_cast<std::uint32_t>(off_screen.size()),
                     Bytes(off_screen.begin(), off_screen.end() - 1)),
         std::nullopt, ended},
        {"a part off the screen, then a stream error",
         with_length(2, static_cast<std::uint32_t>(off_screen.size()),
                     Bytes(off_screen.begin(), off_screen.begin() + 40)),
         "the pipe has been ended (os error 109)", "the pipe has been ended (os error 109)"},
        {"no parts, the body cut short", with_length(2, 100, {0, 0}), std::nullopt, ended},
        {"pixels past the body, the body cut short",
         with_length(2, 20, Bytes{1, 0, 0, 0, 0, 0, 64, 0, 64, 0}), std::nullopt, ended},
        {"a part off the screen, the body whole", message(2, off_screen), std::nullopt,
         "a part that is not on the screen (Rect { x: 1900, y: 0, width: 21, height: 1 } on "
         "1920 by 1080)"},
    };
    for (const Case& c : cases) {
        ScriptedReader reader(c.bytes, 7);
        reader.final_error_ = c.stream_error;
        EXPECT_EQ(error_of(read_frame_message(reader, FULL_HD)), c.error) << c.name;
    }
}

TEST(LinkFrames, PartAtTheRightEdgeIsTaken) {
    auto read = decode_frame_message(message(2, picture_body({{1900, 0, 20, 1}})), FULL_HD);
    ASSERT_TRUE(read && *read) << error_of(read);
    const auto& parts = std::get<Picture>(**read).parts;
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(parts[0].rect, (Rect{1900, 0, 20, 1}));
    EXPECT_EQ(parts[0].pixels.size(), 80u);
}

TEST(LinkFrames, LargestPictureBodyOnFullHd) {
    // 4096 parts whose pixels add up to the whole screen: 2 + 4096 * 8 + 1920 * 1080 * 4.
    std::vector<Rect> rects(4094, Rect{0, 0, 1, 1});
    rects.push_back(Rect{0, 0, 1920, 1077});
    rects.push_back(Rect{0, 1077, 1666, 1});
    const Bytes body = picture_body(rects);
    ASSERT_EQ(body.size(), 8'327'170u);
    auto read = decode_frame_message(message(2, body), FULL_HD);
    ASSERT_TRUE(read && *read) << error_of(read);
    EXPECT_EQ(std::get<Picture>(**read).parts.size(), 4096u);
}

TEST(LinkFrames, ScreenOfMostPixelsIsTaken) {
    auto read = decode_frame_message(message(1, hello_body(1, 4096, 4096)), std::nullopt);
    ASSERT_TRUE(read && *read) << error_of(read);
    EXPECT_EQ(**read, FrameMessage{(Hello{1, 4096, 4096})});
}

TEST(LinkFrames, StreamErrorsAreGivenOnUnchanged) {
    ScriptedReader reader(Bytes{0x03, 0});
    reader.final_error_ = "the handle is invalid (os error 6)";
    auto read = read_frame_message(reader, FULL_HD);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), "the handle is invalid (os error 6)");
    EXPECT_EQ(read.error().cause(), nullptr);
}

TEST(LinkInput, ReaderErrors) {
    struct Case {
        const char* name;
        Bytes bytes;
        std::string error;
    };
    const Case cases[] = {
        {"kind 21", message(0x15, Bytes{}), "a message of a kind the link does not have (0x15)"},
        {"kind 15", message(0x0F, Bytes{}), "a message of a kind the link does not have (0x0f)"},
        {"frames kind", message(0x01, hello_body(1, 2, 2)),
         "a message of a kind the link does not have (0x01)"},
        {"key of 5 bytes", message(0x10, {1, 0, 0, 0, 0}),
         "a message longer than its kind can be (5 bytes, at most 4)"},
        {"wheel of 9 bytes", with_length(0x14, 9),
         "a message longer than its kind can be (9 bytes, at most 8)"},
        {"huge length", with_length(0x11, 0xFFFFFFFF),
         "a message longer than its kind can be (4294967295 bytes, at most 3)"},
        {"key of 3 bytes", message(0x10, {1, 0, 0}), "a message shorter than what it holds"},
        {"button of 1 byte", message(0x13, Bytes{0}), "a message shorter than what it holds"},
        {"key extended 2", message(0x10, {1, 0, 2, 0}), "a yes or no that is neither (2)"},
        {"unicode down 255", message(0x11, {0x41, 0, 255}), "a yes or no that is neither (255)"},
        {"button 5 with a bad down byte", message(0x13, {5, 7}),
         "a button the link does not have (5)"},
        {"button down 2", message(0x13, {0, 2}), "a yes or no that is neither (2)"},
        {"three header bytes", {0x12, 4, 0}, "the link ended inside a message"},
        {"inside a body", with_length(0x12, 4, {1, 0}), "the link ended inside a message"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(error_of(decode_input_message(c.bytes)), c.error) << c.name;
    }
    auto end = decode_input_message({});
    ASSERT_TRUE(end) << error_of(end);
    EXPECT_FALSE(*end);
}

TEST(LinkHello, WaitForHello) {
    struct Case {
        const char* name;
        Bytes bytes;
        std::string error; // empty: the Hello is taken
    };
    const Case cases[] = {
        {"ends before any byte", {}, "the helper ended before it said its screen"},
        {"reader error", message(1, hello_body(3, 1, 1)),
         "a helper of another version (3; this is 1)"},
        {"no change first", message(3, Bytes{}),
         "a message of a kind the link does not have (0x03)"},
        {"hello", message(1, hello_body(1, 1280, 800)), ""},
    };
    for (const Case& c : cases) {
        auto closed = std::make_shared<bool>(false);
        auto pipe = std::make_unique<ScriptedReader>(c.bytes);
        pipe->closed_ = closed;
        auto link = wait_for_hello(std::move(pipe));
        if (c.error.empty()) {
            ASSERT_TRUE(link) << c.name << ": " << link.error().alternate();
            EXPECT_EQ(link->width, 1280);
            EXPECT_EQ(link->height, 800);
            EXPECT_NE(link->pipe, nullptr);
            EXPECT_FALSE(*closed) << c.name;
        } else {
            ASSERT_FALSE(link) << c.name;
            EXPECT_EQ(link.error().alternate(), c.error) << c.name;
            EXPECT_TRUE(*closed) << c.name;
        }
    }
}

TEST(LinkInputWriter, WritesWholeMessagesThenLatchesBroken) {
    auto pipe = std::make_unique<RecordingWriter>(3); // short writes
    RecordingWriter& recorded = *pipe;
    InputWriter writer{std::move(pipe)};

    send_input(writer, Wheel{-120, 240});
    EXPECT_FALSE(writer.broken);
    EXPECT_EQ(recorded.written, encode_input_message(Wheel{-120, 240}));

    recorded.fail_after = recorded.written.size() + 4; // the next message breaks midway
    send_input(writer, Key{0x1E, false, true});
    EXPECT_TRUE(writer.broken);
    const std::size_t writes = recorded.writes;

    recorded.fail_after = SIZE_MAX; // even a pipe that would take it again gets nothing
    send_input(writer, Move{1, 2});
    send_input(writer, Button{0, true});
    EXPECT_TRUE(writer.broken);
    EXPECT_EQ(recorded.writes, writes);
}

TEST(LinkInputWriter, WriteThatTakesNoBytesBreaksTheWriter) {
    auto pipe = std::make_unique<RecordingWriter>();
    pipe->take_none = true;
    InputWriter writer{std::move(pipe)};
    send_input(writer, Move{1, 2});
    EXPECT_TRUE(writer.broken);
}

TEST(ByteStreams, WriteAllAndReadExact) {
    RecordingWriter writer(2);
    const Bytes bytes{1, 2, 3, 4, 5};
    ASSERT_TRUE(write_all(writer, bytes));
    EXPECT_EQ(writer.written, bytes);

    RecordingWriter stuck;
    stuck.take_none = true;
    auto r = write_all(stuck, bytes);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "failed to write whole buffer");

    ScriptedReader reader(bytes, 2);
    std::uint8_t buffer[8];
    auto got = read_exact(reader, buffer);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, 5u); // the stream ended before the buffer was full
    EXPECT_EQ(Bytes(buffer, buffer + 5), bytes);
}

} // namespace
} // namespace qhr
