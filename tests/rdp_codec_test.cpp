/*
 * Checks the planar bitmap codec, and the row order of the uncompressed encoder, against exact
 * byte streams, round trips and malformed input. Pictures are built in memory, or read from a PPM
 * file, as tightly packed BGRA rows, then go through encode() and planar_decode() and are compared
 * byte for byte. The exact-byte tests pin the stream format itself, which a round trip alone can't
 * do, since an encoder and decoder that agree on a wrong format would still pass it. The tests
 * share no mutable state, and the random ones use fixed seeds, so a failure repeats on the next
 * run.
 */
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "rdp/codec/planar.hpp"
#include "rdp/codec/uncompressed.hpp"

namespace {

using rdp::codec::planar_decode;
using rdp::codec::planar_encode;
using Bytes = std::vector<std::uint8_t>;

struct Picture {
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    Bytes pixels; // BGRA, width * 4 bytes a row, top to bottom

    // Points at the four bytes of one pixel, without a bounds check. In a picture 4 wide, at(1, 2)
    // is byte (2 * 4 + 1) * 4 = 36. The pointer lasts only as long as pixels isn't reallocated.
    std::uint8_t* at(std::size_t x, std::size_t y) { return pixels.data() + (y * width + x) * 4; }
};

// Fills a picture with one colour whose lowest byte is blue and highest is alpha: 0xFF402010 is
// stored as 10 20 40 FF, an opaque pixel with red 0x40.
Picture blank(std::uint16_t width, std::uint16_t height, std::uint32_t bgra) {
    // One factor is widened before multiplying; two 16-bit sides multiplied as int could overflow.
    Picture p{width, height, Bytes(std::size_t{width} * height * 4)};
    for (std::size_t i = 0; i < std::size_t{width} * height; ++i) {
        for (int c = 0; c < 4; ++c) {
            p.pixels[i * 4 + c] = static_cast<std::uint8_t>(bgra >> (8 * c));
        }
    }
    return p;
}

// The desktop picture: a piece of an Xvfb screen with terminals and windows,
// as binary PPM, made opaque BGRA.
Picture desktop() {
    // QHR_TEST_DATA has to be a string literal, since it is joined to the file name by literal
    // concatenation.
    std::ifstream in(QHR_TEST_DATA "/desktop-320x200.ppm", std::ios::binary);
    std::string magic;
    int width = 0, height = 0, maxval = 0;
    in >> magic >> width >> height >> maxval;
    // Reading maxval stops at the whitespace byte that ends the header. It must be consumed here,
    // or every sample would be shifted by one byte.
    in.get();
    // These checks are EXPECT because the fatal ASSERT macros can't be used in a function that
    // returns a value. After a failure the function still goes on and returns a picture.
    EXPECT_EQ(magic, "P6");
    EXPECT_EQ(maxval, 255);
    std::vector<char> rgb(static_cast<std::size_t>(width) * height * 3);
    in.read(rgb.data(), static_cast<std::streamsize>(rgb.size()));
    EXPECT_TRUE(in) << "cannot read the desktop picture";
    Picture p = blank(static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height), 0);
    // PPM stores red, green, blue; the first and third samples change places to give BGRA.
    for (std::size_t i = 0; i < rgb.size() / 3; ++i) {
        p.pixels[i * 4 + 0] = static_cast<std::uint8_t>(rgb[i * 3 + 2]);
        p.pixels[i * 4 + 1] = static_cast<std::uint8_t>(rgb[i * 3 + 1]);
        p.pixels[i * 4 + 2] = static_cast<std::uint8_t>(rgb[i * 3 + 0]);
        p.pixels[i * 4 + 3] = 0xFF;
    }
    return p;
}

Bytes encode(const Picture& p) {
    Bytes out;
    planar_encode(p.pixels, std::size_t{p.width} * 4, p.width, p.height, out);
    return out;
}

// Encodes and decodes a picture, and holds the stream to the bound planar_max_size() promises for
// its dimensions. The ASSERT leaves only this helper, so a caller's loop goes on with its next
// picture.
void expect_round_trip(const Picture& p) {
    const Bytes stream = encode(p);
    EXPECT_LE(stream.size(), rdp::codec::planar_max_size(p.width, p.height));
    auto decoded = planar_decode(stream, p.width, p.height);
    ASSERT_TRUE(decoded) << decoded.error().report();
    // Comparing inside EXPECT_TRUE keeps a failure message down to the dimensions, where EXPECT_EQ
    // would print the pixel vectors.
    EXPECT_TRUE(*decoded == p.pixels) << p.width << "x" << p.height;
}

TEST(Uncompressed, RowsGoBottomToTopWithoutTheStridePadding) {
    // 2 x 3 pixels, rows 12 bytes apart (4 bytes of padding each).
    Bytes pixels;
    // Row r holds the bytes r * 16 to r * 16 + 7, so row 2 is 32 to 39. Neither the 0xEE padding
    // nor the 0xAA already in the output can be mistaken for a pixel.
    for (std::uint8_t row = 0; row < 3; ++row) {
        for (std::uint8_t i = 0; i < 8; ++i) {
            pixels.push_back(static_cast<std::uint8_t>(row * 16 + i));
        }
        pixels.insert(pixels.end(), {0xEE, 0xEE, 0xEE, 0xEE});
    }
    Bytes out = {0xAA}; // appended after what is there
    rdp::codec::uncompressed_encode(pixels, 12, 2, 3, out);
    Bytes expected = {0xAA};
    for (int row = 2; row >= 0; --row) {
        for (std::uint8_t i = 0; i < 8; ++i) {
            expected.push_back(static_cast<std::uint8_t>(row * 16 + i));
        }
    }
    EXPECT_EQ(out, expected);
}

// The exact bytes of one scan line in one plane: a w x 1 grey picture (every
// colour plane the same), opaque, so the stream is the header and the same
// plane three times.
TEST(Planar, ScanLineSegments) {
    struct Case {
        const char* name;
        Bytes values;
        Bytes segments;
    };
    const auto repeat = [](std::size_t n, std::uint8_t v) {
        return Bytes(n, v);
    };
    const auto cat = [](Bytes a, const Bytes& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // A segment's control byte has the raw count in its high nibble and the run length in its low
    // one: 0x13 is one raw value and three repeats of it. Low nibbles 1 and 2 instead mean a run
    // of 16 or 32 plus the high nibble, with no raw values: 0x41 is 16 + 4 = 20 and 0xF2 is 32 +
    // 15 = 47. A run with no raw value before it at the start of a line repeats zero. Runs are at
    // least 3 long, so 48 zeros split as 45 + 3 (0xD2, 0x03), not 47 + 1.
    const Case cases[] = {
        {"raw then a run of the last raw value",
         {0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0xFD},
         {0x13, 0xFF, 0x20, 0xFE, 0xFD}},
        {"a pair is too short to be a run", {7, 7, 9, 9, 9, 9}, {0x33, 7, 7, 9}},
        {"zeros at the start need no raw value", cat(repeat(5, 0), {4}), {0x05, 0x10, 4}},
        {"16 to 31 repeats", repeat(20, 0), {0x41}},
        {"32 to 47 repeats", repeat(47, 0), {0xF2}},
        {"a run longer than a segment says", repeat(50, 0), {0xF2, 0x03}},
        {"no remainder too short for a run", repeat(48, 0), {0xD2, 0x03}},
        {"zeros after a value", {4, 0, 0, 0, 0, 0}, {0x24, 4, 0}},
        {"other values repeat 15 times a segment, each after a raw value",
         cat({5}, repeat(40, 5)),
         {0x1F, 5, 0x1F, 5, 0x18, 5}},
        {"the rest of a long run too short to be a run goes raw",
         cat(repeat(19, 6), {1}),
         {0x1F, 6, 0x40, 6, 6, 6, 1}},
        {"at most 15 raw values a segment",
         cat({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}, repeat(31, 17)),
         {0xF0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0x2F, 16, 17, 0x1E, 17}},
    };
    for (const Case& c : cases) {
        // With a height of 1 the only row is coded as absolute values, so the segments show the
        // pixel values themselves and not differences between rows.
        Picture p = blank(static_cast<std::uint16_t>(c.values.size()), 1, 0xFF000000);
        for (std::size_t x = 0; x < c.values.size(); ++x) {
            // Writes blue, green and red alike and leaves alpha at 0xFF, which is what lets the
            // stream drop the alpha plane.
            std::fill_n(p.at(x, 0), 3, c.values[x]);
        }
        Bytes expected = {0x30}; // run-length coded, no alpha plane
        for (int plane = 0; plane < 3; ++plane) {
            expected = cat(expected, c.segments);
        }
        EXPECT_EQ(encode(p), expected) << c.name;
        expect_round_trip(p);
    }
}

// A difference d of zero or more is coded as 2 * d, a negative one as 2 * |d| - 1: +1 becomes
// 0x02, -1 becomes 0x01 and -128 becomes 0xFF. Differences wrap to a signed byte, so 138 - 10 =
// 128 counts as -128, and adding it modulo 256 still gives 138.
TEST(Planar, LaterScanLinesCarryTheDifferenceSignInTheLowBit) {
    // Three rows, top to bottom; the stream starts at the bottom one.
    Picture p = blank(4, 3, 0xFF000000);
    const std::uint8_t rows[3][4] = {{10, 10, 10, 10}, {11, 9, 10, 138}, {10, 10, 10, 10}};
    for (std::size_t y = 0; y < 3; ++y) {
        for (std::size_t x = 0; x < 4; ++x) {
            std::fill_n(p.at(x, y), 3, rows[y][x]);
        }
    }
    // Bottom: 10 x4 absolute. Middle: +1 -1 0 +128 (-128 as a byte). Top: -1 +1 0 -128.
    const Bytes plane = {0x13, 10, 0x40, 0x02, 0x01, 0x00, 0xFF, 0x40, 0x01, 0x02, 0x00, 0xFF};
    Bytes expected = {0x30};
    for (int i = 0; i < 3; ++i) {
        expected.insert(expected.end(), plane.begin(), plane.end());
    }
    EXPECT_EQ(encode(p), expected);
    expect_round_trip(p);
}

TEST(Planar, RoundTripsEdgeCases) {
    struct Case {
        const char* name;
        Picture picture;
    };
    std::vector<Case> cases;
    // Alpha 0x80 here needs an alpha plane, while the opaque pixel after it can go without one;
    // the decoder then has to supply 0xFF itself for the round trip to hold.
    cases.push_back({"1 x 1", blank(1, 1, 0x80402010)});
    cases.push_back({"1 x 1 opaque", blank(1, 1, 0xFF402010)});
    cases.push_back({"one colour, transparent", blank(37, 23, 0x00FFFFFF)});
    cases.push_back({"one colour, long rows", blank(1000, 3, 0xFF3A6EA5)});
    for (std::uint16_t width : {1, 2, 3, 5, 17, 63, 65, 99}) {
        Picture p = blank(width, 7, 0xFF000000);
        for (std::size_t y = 0; y < 7; ++y) {
            for (std::size_t x = 0; x < width; ++x) {
                std::uint8_t* px = p.at(x, y);
                // Each channel has its own structure: blue changes at every pixel, green is
                // constant within a row and jumps once between rows 2 and 3, red forms runs of
                // five, and alpha has a zero at every third pixel.
                px[0] = static_cast<std::uint8_t>(x * 7 + y);
                px[1] = static_cast<std::uint8_t>(y < 3 ? 0 : 200); // rows that repeat
                px[2] = static_cast<std::uint8_t>((x / 5) * 40);
                px[3] = static_cast<std::uint8_t>(x % 3 == 0 ? 0 : 255);
            }
        }
        cases.push_back({"odd and small widths", p});
    }
    Picture noise = blank(31, 9, 0);
    std::mt19937 random(1);
    for (auto& b : noise.pixels) {
        b = static_cast<std::uint8_t>(random());
    }
    cases.push_back({"noise, stored without run-length coding", noise});
    Picture opaque_noise = noise;
    for (std::size_t i = 3; i < opaque_noise.pixels.size(); i += 4) {
        opaque_noise.pixels[i] = 0xFF;
    }
    cases.push_back({"opaque noise, three planes stored as they are", opaque_noise});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expect_round_trip(c.picture);
    }
    // Bit 0x10 of the header marks run-length coding and bit 0x20 a missing alpha plane. Noise
    // therefore has 0x10 clear, and the same noise made opaque gives exactly 0x20.
    EXPECT_EQ(encode(noise)[0] & 0x10, 0) << "noise does not pay for run-length coding";
    EXPECT_EQ(encode(noise).size(), rdp::codec::planar_max_size(31, 9));
    EXPECT_EQ(encode(opaque_noise)[0], 0x20);
    // A header byte, three raw planes of 31 * 9 = 279 bytes and one pad byte: 839 in all.
    EXPECT_EQ(encode(opaque_noise).size(), 1 + 31 * 9 * 3 + 1);
}

// Scan lines narrower than the vector width are compared with the value
// before them one by one, the first against the zero ahead of the line;
// fuzzing found that comparison formed an index of SIZE_MAX there (1 x 1,
// 0x37 in every byte, was its smallest picture).
TEST(Planar, TilesNarrowerThanSixteenPixels) {
    expect_round_trip(blank(1, 1, 0x37373737));
    for (std::uint16_t width = 1; width < 16; ++width) {
        for (std::uint32_t colour : {0x00000000u, 0xFF000000u, 0x80FF0010u}) {
            Picture p = blank(width, 3, colour);
            // Changes red in the last pixel of the middle row, so that both this row and the one
            // after it have a difference at the very end of the line.
            p.at(width - 1, 1)[2] = 0x40;
            SCOPED_TRACE(width);
            expect_round_trip(p);
        }
    }
}

// A bitmap of no pixels: fuzzing found the decoder placing its scan lines at
// offsets from the null pointer of the empty buffer (0 x 10023 pixels, raw
// planes, was its smallest input).
TEST(Planar, DecodesBitmapsOfNoPixels) {
    for (auto [width, height] : {std::pair{0, 10023}, std::pair{3, 0}, std::pair{0, 0}}) {
        SCOPED_TRACE(width);
        const auto w = static_cast<std::uint16_t>(width), h = static_cast<std::uint16_t>(height);
        // Header 0x00 means raw planes with alpha. With no pixels the planes are empty, and the
        // second byte is the pad that the raw form ends with; the run-length form below has no
        // pad, so its header stands alone and a further byte is refused.
        auto raw = planar_decode(Bytes{0x00, 0x30}, w, h);
        ASSERT_TRUE(raw) << raw.error().report();
        EXPECT_TRUE(raw->empty());
        auto rle = planar_decode(Bytes{0x30}, w, h);
        ASSERT_TRUE(rle) << rle.error().report();
        EXPECT_TRUE(rle->empty());
        EXPECT_FALSE(planar_decode(Bytes{0x30, 0x01}, w, h));
    }
}

// Rectangles of few colours give runs of every length, ends of runs at
// every place and repeated rows, the structure of a desktop.
TEST(Planar, RoundTripsRandomBlockPictures) {
    std::mt19937 random(7);
    for (int round = 0; round < 300; ++round) {
        const auto width = static_cast<std::uint16_t>(1 + random() % 130);
        const auto height = static_cast<std::uint16_t>(1 + random() % 40);
        Picture p = blank(width, height, 0xFF202020);
        const int blocks = static_cast<int>(random() % 12);
        for (int b = 0; b < blocks; ++b) {
            const std::size_t x0 = random() % width, y0 = random() % height;
            // The end is exclusive and lies between x0 + 1 and width, so a block is never empty
            // and never leaves the picture: with width 10 and x0 = 7 it is 8, 9 or 10. The same
            // holds for y1.
            const std::size_t x1 = x0 + random() % (width - x0) + 1;
            const std::size_t y1 = y0 + random() % (height - y0) + 1;
            // About one block in four takes a random alpha as well; the others are forced opaque.
            // Pictures both with and without an alpha plane come up this way.
            const std::uint32_t colour = random() % 4 == 0 ? random() : 0xFF000000 | random();
            for (std::size_t y = y0; y < y1; ++y) {
                for (std::size_t x = x0; x < x1; ++x) {
                    for (int c = 0; c < 4; ++c) {
                        p.at(x, y)[c] = static_cast<std::uint8_t>(colour >> (8 * c));
                    }
                }
            }
        }
        expect_round_trip(p);
    }
}

TEST(Planar, DesktopPicture) {
    const Picture p = desktop();
    const Bytes stream = encode(p);
    EXPECT_EQ(stream[0], 0x30) << "run-length coded, opaque";
    // The stream must be under an eighth of the BGRA size: for 320 x 200 pixels, less than 32000
    // of 256000 bytes.
    EXPECT_LT(stream.size() * 8, p.pixels.size()) << "text and windows compress well";
    expect_round_trip(p);

    // A tile of it, read in place with the whole picture's stride.
    const std::size_t left = 101, top = 37;
    const std::uint16_t width = 67, height = 45;
    Bytes tile_stream;
    // The span starts at the tile's first pixel and runs to the end of the picture. The stride
    // stays that of the whole picture, so the encoder steps over the pixels beside the tile from
    // one row to the next.
    planar_encode(std::span(p.pixels).subspan((top * p.width + left) * 4), std::size_t{p.width} * 4,
                  width, height, tile_stream);
    auto decoded = planar_decode(tile_stream, width, height);
    ASSERT_TRUE(decoded) << decoded.error().report();
    for (std::size_t y = 0; y < height; ++y) {
        const auto* want = p.pixels.data() + ((top + y) * p.width + left) * 4;
        // The decoded tile is packed, with width * 4 bytes a row, while the expected row is found
        // with the picture's own width.
        ASSERT_TRUE(std::equal(want, want + width * 4, decoded->data() + y * width * 4)) << y;
    }
}

TEST(Planar, DecoderRefusesMalformedStreams) {
    struct Case {
        const char* name;
        Bytes stream;
        std::uint16_t width, height;
        const char* error;
    };
    // Each stream is built to reach one particular check, which the message text confirms. In the
    // run after a value other than zero, 0x13, 5 gives four pixels and 0x03 three more, exactly
    // the width of 7, so the length can't be what is refused. The one-pixel raw streams need three
    // plane bytes and a pad after the header, hence "take 4 bytes" for both three and five.
    const Case cases[] = {
        {"no header", {}, 1, 1, "no format header"},
        {"reserved bits", {0x70, 0x01, 0x01, 0x01}, 1, 1, "reserved bits"},
        {"colour loss", {0x31}, 1, 1, "lossy"},
        {"chroma subsampling", {0x38}, 1, 1, "lossy"},
        {"raw planes without their pad", {0x20, 1, 2, 3}, 1, 1, "take 4 bytes"},
        {"raw planes too long", {0x20, 1, 2, 3, 0, 0}, 1, 1, "take 4 bytes"},
        {"a run without raw values after a value other than zero",
         {0x30, 0x13, 5, 0x03},
         7,
         1,
         "runs on from a value other than zero"},
        {"an empty segment", {0x30, 0x00, 0x10, 1, 0x10, 1}, 1, 1, "empty run-length segment"},
        {"a run past the end of its line", {0x30, 0x13, 1, 0x10, 1, 0x10, 1}, 3, 1, "overruns"},
        {"raw values past the end of its line",
         {0x30, 0x20, 1, 2, 0x10, 1, 0x10, 1},
         1,
         1,
         "overruns"},
        {"raw values past the end of the stream",
         {0x30, 0x30, 1, 2, 3, 0x30, 1, 2, 3, 0x30, 1},
         3,
         1,
         "ends inside scan line 0 of plane 2"},
        {"a plane missing", {0x30, 0x10, 1, 0x10, 1, 0x10}, 1, 1, "ends inside"},
        {"bytes after the planes",
         {0x30, 0x10, 1, 0x10, 1, 0x10, 1, 0x10},
         1,
         1,
         "1 bytes past its planes"},
        {"far too short for its size", {0x30, 0xF2, 0xF2, 0xF2}, 65535, 65535, "too few"},
        {"raw planes far too short", {0x20, 0}, 65535, 65535, "take"},
    };
    for (const Case& c : cases) {
        auto decoded = planar_decode(c.stream, c.width, c.height);
        ASSERT_FALSE(decoded) << c.name;
        EXPECT_THAT(decoded.error().message(), testing::HasSubstr(c.error)) << c.name;
    }

    // Every cut of a real stream is refused.
    const Picture p = desktop();
    const Bytes stream = encode(p);
    // The step grows with the length: every length up to 64 is tried, and near 6400 only about
    // every hundredth, which keeps the number of decodes small for a long stream. The full length
    // is left out, as it is valid.
    for (std::size_t size = 0; size < stream.size(); size += 1 + size / 64) {
        EXPECT_FALSE(planar_decode(std::span(stream).first(size), p.width, p.height)) << size;
    }
}

} // namespace
