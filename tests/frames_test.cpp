#include "frames.hpp"

#include <gtest/gtest.h>

namespace qhr {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t PADDING = 0xEE;

// Every pixel tells where it is: x, y, their sum and 0xFF; the bytes past
// width * 4 in a row are padding.
CapturedFrame numbered_frame(std::uint16_t width, std::uint16_t height, std::uint64_t pitch,
                             std::size_t rows_held, std::vector<Rect> rects) {
    CapturedFrame f;
    f.width = width;
    f.height = height;
    f.row_pitch = pitch;
    f.rects = std::move(rects);
    Bytes pixels(pitch * rows_held, PADDING);
    for (std::size_t y = 0; y < rows_held; ++y) {
        for (std::size_t x = 0; x < width && (x + 1) * 4 <= pitch; ++x) {
            std::uint8_t* p = &pixels[y * pitch + x * 4];
            p[0] = static_cast<std::uint8_t>(x);
            p[1] = static_cast<std::uint8_t>(y);
            p[2] = static_cast<std::uint8_t>(x + y);
            p[3] = 0xFF;
        }
    }
    f.pixels = FramePixels(std::move(pixels));
    return f;
}

Bytes numbered_pixels(const Rect& r) {
    Bytes b;
    for (std::size_t y = r.y; y < std::size_t{r.y} + r.height; ++y) {
        for (std::size_t x = r.x; x < std::size_t{r.x} + r.width; ++x) {
            b.insert(b.end(), {static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y),
                               static_cast<std::uint8_t>(x + y), 0xFF});
        }
    }
    return b;
}

std::vector<Rect> rects_of(const std::vector<Part>& parts) {
    std::vector<Rect> out;
    for (const Part& p : parts) {
        out.push_back(p.rect);
    }
    return out;
}

TEST(CutRects, ClipsToTheFrameAndToTheRowsHeld) {
    struct Case {
        const char* name;
        std::uint16_t width, height;
        std::uint64_t pitch;
        std::size_t rows_held;
        std::vector<Rect> rects;
        std::vector<Rect> parts;
    };
    const Case cases[] = {
        {"clipped on both axes", 40, 30, 40 * 4 + 12, 30, {{10, 10, 50, 50}}, {{10, 10, 30, 20}}},
        {"wholly right of the frame", 40, 30, 40 * 4 + 12, 30, {{40, 0, 5, 5}}, {}},
        {"width 0 among others",
         40,
         30,
         40 * 4 + 12,
         30,
         {{1, 1, 2, 2}, {5, 5, 0, 3}, {3, 4, 1, 1}, {0, 0, 1, 1}},
         {{1, 1, 2, 2}, {3, 4, 1, 1}, {0, 0, 1, 1}}},
        {"overlaps kept apart",
         40,
         30,
         160,
         30,
         {{0, 0, 10, 10}, {5, 5, 10, 10}},
         {{0, 0, 10, 10}, {5, 5, 10, 10}}},
        {"fewer rows held than the height",
         40,
         30,
         172,
         20,
         {{0, 15, 10, 10}, {0, 20, 5, 5}, {2, 25, 1, 1}},
         {{0, 15, 10, 5}}},
        {"no width", 0, 30, 160, 30, {{0, 0, 1, 1}}, {}},
        {"no height", 40, 0, 160, 30, {{0, 0, 1, 1}}, {}},
        {"pitch shorter than a row", 40, 30, 159, 30, {{0, 0, 1, 1}}, {}},
    };
    for (const Case& c : cases) {
        CapturedFrame f = numbered_frame(c.width, c.height, c.pitch, c.rows_held, c.rects);
        std::vector<Part> parts = cut_rects(f);
        EXPECT_EQ(rects_of(parts), c.parts) << c.name;
        for (const Part& p : parts) {
            EXPECT_EQ(p.pixels, numbered_pixels(p.rect)) << c.name << " " << debug_form(p.rect);
        }
    }
}

TEST(CutRects, PartialLastRowIsNotRead) {
    // 20 whole rows and the start of the 21st: a part may not reach into it.
    CapturedFrame f = numbered_frame(40, 30, 160, 20, {{0, 0, 40, 30}});
    Bytes pixels(f.pixels.bytes().begin(), f.pixels.bytes().end());
    pixels.resize(pixels.size() + 100, 0);
    f.pixels = FramePixels(std::move(pixels));
    std::vector<Part> parts = cut_rects(f);
    ASSERT_EQ(rects_of(parts), (std::vector<Rect>{{0, 0, 40, 20}}));
}

TEST(FrameUpdates, WholeScreenRule) {
    std::vector<Rect> many(4096, Rect{1, 1, 1, 1});
    std::vector<Rect> too_many(4097, Rect{1, 1, 1, 1});
    struct Case {
        const char* name;
        std::vector<Rect> rects;
        std::vector<Rect> parts;
    };
    // 4096 single pixels fit this screen's bytes, so only their count can turn them whole.
    const Rect whole{0, 0, 128, 64};
    const Case cases[] = {
        {"4096 parts kept", many, many},
        {"4097 parts become the screen", too_many, {whole}},
        {"overlaps larger than the screen", {{0, 0, 128, 43}, {0, 21, 128, 43}}, {whole}},
        {"exactly the screen's bytes kept",
         {{0, 0, 128, 32}, {0, 32, 128, 32}},
         {{0, 0, 128, 32}, {0, 32, 128, 32}}},
        {"nothing on the screen", {{128, 0, 1, 1}}, {}},
    };
    for (const Case& c : cases) {
        CapturedFrame f = numbered_frame(128, 64, 128 * 4 + 8, 64, c.rects);
        std::vector<Part> parts = frame_updates(f, 128, 64);
        EXPECT_EQ(rects_of(parts), c.parts) << c.name;
        if (parts.size() == 1 && parts[0].rect == whole) {
            EXPECT_EQ(parts[0].pixels, numbered_pixels(whole)) << c.name;
        }
    }
}

TEST(FrameUpdates, WholeScreenPartIsClippedToTheFrame) {
    // More rectangles than a picture takes, on a buffer of 40 rows for 48.
    CapturedFrame f = numbered_frame(64, 48, 256, 40, std::vector<Rect>(4097, Rect{0, 0, 1, 1}));
    EXPECT_EQ(rects_of(frame_updates(f, 64, 48)), (std::vector<Rect>{{0, 0, 64, 40}}));
}

// The helper encodes a picture straight from the frame: the same bytes as the
// parts that frame_updates cuts, encoded.
TEST(FrameUpdates, EncodedStraightFromTheFrameAsFromItsParts) {
    struct Case {
        const char* name;
        std::uint64_t pitch;
        std::size_t rows_held;
        std::vector<Rect> rects;
    };
    const Case cases[] = {
        {"rows with padding", 128 * 4 + 8, 64, {{1, 2, 3, 4}, {120, 60, 10, 10}, {0, 0, 1, 1}}},
        {"overlaps larger than the screen", 128 * 4, 64, {{0, 0, 128, 43}, {0, 21, 128, 43}}},
        {"fewer rows held", 128 * 4 + 4, 40, {{0, 30, 20, 20}, {5, 50, 2, 2}}},
        {"4097 rectangles", 128 * 4, 64, std::vector<Rect>(4097, Rect{3, 3, 1, 1})},
    };
    for (const Case& c : cases) {
        CapturedFrame f = numbered_frame(128, 64, c.pitch, c.rows_held, c.rects);
        const std::vector<Rect> rects = update_rects(f, 128, 64);
        std::vector<Part> parts = frame_updates(f, 128, 64);
        EXPECT_EQ(rects, rects_of(parts)) << c.name;
        EXPECT_EQ(encode_picture(f, rects), encode_frame_message(Picture{std::move(parts)}))
            << c.name;
    }
}

Part filled(Rect r, std::uint8_t value) {
    return Part{r, Bytes(std::size_t{r.width} * r.height * 4, value)};
}

TEST(FullFrameTest, PastingAtTheEdges) {
    struct Case {
        const char* name;
        Part part;
        bool pasted;
    };
    const Case cases[] = {
        {"bottom right corner", filled({6, 4, 2, 2}, 1), true},
        {"one pixel past the right", filled({7, 4, 2, 2}, 1), false},
        {"one pixel past the bottom", filled({6, 5, 2, 2}, 1), false},
        {"far past, no wrap", filled({0xFFFF, 0, 2, 1}, 1), false},
        {"width 0", Part{{1, 1, 0, 1}, {}}, false},
        {"height 0", Part{{1, 1, 1, 0}, {}}, false},
        {"one byte too many", Part{{0, 0, 1, 1}, Bytes(5, 1)}, false},
        {"one byte too few", Part{{0, 0, 1, 1}, Bytes(3, 1)}, false},
    };
    for (const Case& c : cases) {
        FullFrame full{{}, 8, 6};
        EXPECT_EQ(apply_part(full, c.part), c.pasted) << c.name;
        EXPECT_EQ(full.pixels.empty(), !c.pasted) << c.name;

        // Refused on a frame that has a picture: nothing changes.
        FullFrame kept{Bytes(8 * 6 * 4, 9), 8, 6};
        apply_part(kept, c.part);
        if (!c.pasted) {
            EXPECT_EQ(kept.pixels, Bytes(8 * 6 * 4, 9)) << c.name;
        }
    }
}

TEST(FullFrameTest, FirstPartThenTheWholePicture) {
    FullFrame full{{}, 8, 6};
    EXPECT_FALSE(full_frame_update(full));

    Part part{{6, 4, 2, 2}, {}};
    for (std::uint8_t i = 1; i <= 16; ++i) {
        part.pixels.push_back(i);
    }
    ASSERT_TRUE(apply_part(full, part));
    Bytes expected(8 * 6 * 4, 0);
    for (std::size_t row = 0; row < 2; ++row) {
        for (std::size_t i = 0; i < 8; ++i) {
            expected[((4 + row) * 8 + 6) * 4 + i] = part.pixels[row * 8 + i];
        }
    }
    EXPECT_EQ(full.pixels, expected);

    std::optional<Part> whole = full_frame_update(full);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->rect, (Rect{0, 0, 8, 6}));
    EXPECT_EQ(whole->pixels, expected);
    EXPECT_EQ(full.pixels, expected); // a copy: the full frame keeps its picture

    // A later part pastes over the earlier one in place.
    ASSERT_TRUE(apply_part(full, filled({5, 4, 2, 1}, 0xAB)));
    EXPECT_EQ(full.pixels[(4 * 8 + 5) * 4], 0xAB);
    EXPECT_EQ(full.pixels[(4 * 8 + 6) * 4], 0xAB);
    EXPECT_EQ(full.pixels[(4 * 8 + 7) * 4], part.pixels[4]);
    EXPECT_EQ(full.pixels[(5 * 8 + 6) * 4], part.pixels[8]);
}

TEST(BitmapUpdate, MovesThePixelsIn) {
    Part part = filled({3, 4, 2, 1}, 0x42);
    const std::uint8_t* data = part.pixels.data();
    std::optional<rdp::BitmapUpdate> update = to_bitmap_update(std::move(part));
    ASSERT_TRUE(update);
    EXPECT_EQ(update->x, 3);
    EXPECT_EQ(update->y, 4);
    EXPECT_EQ(update->width, 2);
    EXPECT_EQ(update->height, 1);
    EXPECT_EQ(update->format, 0x20048888u);
    EXPECT_EQ(update->stride, 8u);
    EXPECT_EQ(update->data, Bytes(8, 0x42));
    EXPECT_EQ(update->data.data(), data);

    EXPECT_FALSE(to_bitmap_update(Part{{0, 0, 1, 1}, Bytes(5, 0)}));
    EXPECT_FALSE(to_bitmap_update(Part{{0, 0, 0, 1}, {}}));
    EXPECT_FALSE(to_bitmap_update(Part{{0, 0, 1, 0}, {}}));
}

} // namespace
} // namespace qhr
