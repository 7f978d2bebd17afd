// Bulk compression with the 64 KiB history: bit-level vectors worked out by
// hand from the encoding tables, and round trips of packet sequences through
// our own decompressor.
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "rdp/codec/mppc.hpp"

namespace {

using namespace rdp::codec;
using Bytes = std::vector<std::uint8_t>;

Bytes bytes(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

std::string text(std::span<const std::uint8_t> b) {
    return std::string(b.begin(), b.end());
}

struct Packet {
    Bytes data;
    std::uint8_t flags = 0;
};

Packet compress(MppcCompressor& c, const Bytes& data) {
    Packet p;
    p.flags = c.compress(data, p.data);
    return p;
}

TEST(Mppc, CompressesToTheBitsOfTheTables) {
    struct Case {
        const char* what;
        std::string data;
        std::string want;
    };
    const Case cases[] = {
        // 'a' as a literal (0 + 0x61), then <1, 9>: 11111 000001, 110 001.
        {"a run", std::string(10, 'a'), "\x61\xF8\x38\x80"},
        // The document's example: 24 literals, <16,15> . <40,4> <19,3> e !
        // 11111 010000 110111 | 00101110 | 11111 101000 1000 |
        // 11111 010011 0 | 01100101 | 00100001, four bits of padding.
        {"the document's example", "for.whom.the.bell.tolls,.the.bell.tolls.for.thee!",
         "for.whom.the.bell.tolls,"
         "\xFA\x1B\x97\x7E\x88\xFA\x66\x52\x10"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MppcCompressor mppc;
        const Packet p = compress(mppc, bytes(c.data));
        EXPECT_EQ(p.flags, PACKET_COMPR_TYPE_64K | PACKET_COMPRESSED | PACKET_AT_FRONT);
        EXPECT_EQ(text(p.data), c.want);
    }
}

TEST(Mppc, ALaterPacketReachesFarBackIntoTheHistory) {
    MppcCompressor mppc;
    Bytes first = bytes("XYZ");
    first.resize(3003);
    EXPECT_EQ(compress(mppc, first).flags, 0x61);
    // "XYZ" and four zeros at offset 3003: 110 + (3003 - 2368) in 16 bits,
    // then length 7 as 10 11.
    Bytes second = bytes("XYZ");
    second.resize(7);
    const Packet p = compress(mppc, second);
    EXPECT_EQ(p.flags, PACKET_COMPR_TYPE_64K | PACKET_COMPRESSED);
    EXPECT_EQ(p.data, (Bytes{0xC0, 0x4F, 0x76}));
}

TEST(Mppc, DecompressesHandMadeStreams) {
    std::string abc;
    for (int i = 0; i < 1300; ++i) {
        abc += "abc"[i % 3];
    }
    struct Case {
        const char* what;
        Bytes packet;
        std::string want;
    };
    const Case cases[] = {
        // abc, <3,1297> (1111111110 + 10 bits), <1000,3> (1110 + 680 in 11
        // bits), <128,3> (11110 + 64 in 8 bits).
        {"every offset class but the longest",
         {0x61, 0x62, 0x63, 0xF8, 0x7F, 0xF2, 0x23, 0xCA, 0xA1, 0xE4, 0x00},
         abc + "abc" + "cab"},
        // 'a', <1,40000>: fourteen ones and a zero, then 7232 in 15 bits.
        {"the longest length class",
         {0x61, 0xF8, 0x3F, 0xFF, 0x8E, 0x20, 0x00},
         std::string(40001, 'a')},
        // 'a' and <1,65535> fill the history exactly.
        {"the history filled to its end",
         {0x61, 0xF8, 0x3F, 0xFF, 0xBF, 0xFF, 0x80},
         std::string(65536, 'a')},
        // 0xE7 as 10 + 1100111.
        {"a literal of 0x80 or more", {0xB3, 0x80}, "\xE7"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MppcDecompressor d;
        auto got = d.decompress(c.packet, 0x61);
        ASSERT_TRUE(got) << got.error().report();
        EXPECT_EQ(text(*got), c.want);
    }
}

TEST(Mppc, RefusesStreamsThatLeaveTheHistory) {
    struct Case {
        const char* what;
        Bytes packet;
        std::uint8_t flags;
        const char* error;
    };
    const Case cases[] = {
        {"an offset before the first byte",
         {0x61, 0xF8, 0x40},
         0x61,
         "copy offset 2 at history offset 1"},
        {"a byte past the history's end",
         {0x61, 0xF8, 0x3F, 0xFF, 0xBF, 0xFF, 0xB0, 0x80},
         0x61,
         "compressed data overflows the history"},
        {"fifteen ones in a length",
         {0x61, 0xF8, 0x3F, 0xFF, 0xC0},
         0x61,
         "length of match past 65535"},
        {"a copy offset cut short", {0x61, 0xF8}, 0x61, "truncated compressed data"},
        {"another compression type", {0x61}, 0x62, "compression type 2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MppcDecompressor d;
        auto got = d.decompress(c.packet, c.flags);
        ASSERT_FALSE(got);
        EXPECT_THAT(got.error().message(), testing::HasSubstr(c.error));
    }
}

TEST(Mppc, FlushedAndAtFrontPacketsLeaveNothingBehindThem) {
    // 'a' then <1,3>: valid only while history holds the packet before.
    const Bytes back = {0x61, 0xF8, 0x20};
    const Bytes one_back = {0xF8, 0x20}; // <1,3> alone
    MppcDecompressor d;
    ASSERT_TRUE(d.decompress(back, 0x61));
    auto next = d.decompress(one_back, 0x21);
    ASSERT_TRUE(next);
    EXPECT_EQ(text(*next), "aaa");
    // Flushed data comes as it is and clears the history.
    const Bytes zz = bytes("zz");
    auto raw = d.decompress(zz, 0x81);
    ASSERT_TRUE(raw);
    EXPECT_EQ(text(*raw), "zz");
    EXPECT_FALSE(d.decompress(one_back, 0x21));
    ASSERT_TRUE(d.decompress(back, 0x61));
    // At the front, the earlier bytes are behind the start.
    EXPECT_FALSE(d.decompress(one_back, 0x61));
}

// Screen-like data: runs of one pixel, a repeating pattern, text-like bytes
// and noise, in varied proportions.
Bytes sample(std::mt19937& random, std::size_t size, int kind) {
    Bytes b(size);
    std::uniform_int_distribution<int> byte(0, 255);
    for (std::size_t i = 0; i < size; ++i) {
        switch (kind) {
        case 0: // runs of a pixel
            b[i] = static_cast<std::uint8_t>(i % 4 == 3 ? 0xFF : ((i / 997) * 37 + i % 4) & 0xFF);
            break;
        case 1: // a background pattern with a period of 7 pixels
            b[i] = static_cast<std::uint8_t>(((i % 28) * 19) ^ 0xA5);
            break;
        case 2: // words from a small alphabet
            b[i] = static_cast<std::uint8_t>("etaoin shrdlu\x80\xFE"[byte(random) % 15]);
            break;
        default: // noise
            b[i] = static_cast<std::uint8_t>(byte(random));
        }
    }
    // Some of the last packet's bytes again, as a repeated tile would.
    if (size > 64 && kind != 3) {
        std::memcpy(b.data() + size / 2, b.data(), std::min<std::size_t>(size / 4, 4096));
    }
    return b;
}

TEST(Mppc, PacketSequencesComeBackWhole) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::size_t, int>> packets; // size, kind
    };
    const Case cases[] = {
        {"pixel runs and patterns in fragment-sized packets",
         {{32000, 0}, {32000, 1}, {32000, 0}, {16000, 1}, {32761, 0}, {100, 1}}},
        {"text", {{5000, 2}, {5000, 2}, {60000, 2}, {5000, 2}}},
        {"noise between compressible packets",
         {{8000, 1}, {8000, 3}, {8000, 1}, {3, 3}, {8000, 0}}},
        // 65000 + 536 fills the history to its last byte: no restart.
        {"the history filled exactly", {{65000, 1}, {536, 1}, {20, 1}}},
        {"one byte past the end restarts at the front", {{40000, 0}, {25537, 1}, {64, 1}}},
        {"tiny and largest packets", {{1, 0}, {2, 1}, {3, 1}, {MPPC_MAX_PACKET, 0}, {4, 0}}},
        {"longer than the history goes flushed", {{70000, 0}, {500, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::mt19937 random(7);
        MppcCompressor mppc;
        MppcDecompressor d;
        std::size_t history = 0;
        bool started = false;
        for (std::size_t i = 0; i < c.packets.size(); ++i) {
            SCOPED_TRACE(i);
            const auto [size, kind] = c.packets[i];
            const Bytes data = sample(random, size, kind);
            const Packet p = compress(mppc, data);
            EXPECT_EQ(p.flags & COMPRESSION_TYPE_MASK, PACKET_COMPR_TYPE_64K);
            if (p.flags & PACKET_COMPRESSED) {
                EXPECT_LT(p.data.size(), data.size());
                EXPECT_FALSE(p.flags & PACKET_FLUSHED);
                // At the front exactly when the history starts or has no room.
                const bool front = !started || history + size > MPPC_HISTORY_SIZE;
                EXPECT_EQ((p.flags & PACKET_AT_FRONT) != 0, front);
                history = (front ? 0 : history) + size;
                started = true;
            } else {
                EXPECT_EQ(p.flags, PACKET_COMPR_TYPE_64K | PACKET_FLUSHED);
                EXPECT_EQ(p.data, data);
                history = 0;
                started = false;
            }
            auto got = d.decompress(p.data, p.flags);
            ASSERT_TRUE(got) << got.error().report();
            ASSERT_TRUE(std::equal(got->begin(), got->end(), data.begin(), data.end()));
        }
    }
}

// An empty span may carry no pointer at all; fuzzing found the compressor
// handing that null to memcpy. It goes as an empty flushed packet, and the
// history starts again after it.
TEST(Mppc, AnEmptyPacketWithoutAPointer) {
    MppcCompressor mppc;
    MppcDecompressor d;
    ASSERT_TRUE(d.decompress(compress(mppc, bytes("abcabcabcabcabc")).data, 0x61));
    Bytes out;
    const std::uint8_t flags = mppc.compress(std::span<const std::uint8_t>{}, out);
    EXPECT_EQ(flags, PACKET_COMPR_TYPE_64K | PACKET_FLUSHED);
    EXPECT_TRUE(out.empty());
    auto got = d.decompress(out, flags);
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->empty());
    const Packet next = compress(mppc, bytes("abcabcabcabcabc"));
    EXPECT_EQ(next.flags, 0x61);
    auto back = d.decompress(next.data, next.flags);
    ASSERT_TRUE(back);
    EXPECT_EQ(text(*back), "abcabcabcabcabc");
}

TEST(Mppc, NoiseGoesFlushedAndTheNextPacketStartsAgain) {
    std::mt19937 random(11);
    MppcCompressor mppc;
    EXPECT_EQ(compress(mppc, sample(random, 4000, 1)).flags, 0x61);
    EXPECT_EQ(compress(mppc, sample(random, 4000, 1)).flags, 0x21);
    EXPECT_EQ(compress(mppc, sample(random, 4000, 3)).flags, 0x81);
    EXPECT_EQ(compress(mppc, sample(random, 4000, 1)).flags, 0x61);
}

// Many packets of mixed content through one pair of ends, across several
// restarts of the history.
TEST(Mppc, ALongSessionStaysInStep) {
    std::mt19937 random(5);
    std::uniform_int_distribution<int> kind(0, 9), size(1, 32761);
    MppcCompressor mppc;
    MppcDecompressor d;
    std::size_t compressed = 0, flushed = 0, at_front = 0, in = 0, out = 0;
    for (int i = 0; i < 400; ++i) {
        const int k = kind(random);
        const Bytes data = sample(random, static_cast<std::size_t>(size(random)),
                                  k < 4   ? 0
                                  : k < 7 ? 1
                                  : k < 9 ? 2
                                          : 3);
        const Packet p = compress(mppc, data);
        in += data.size();
        out += p.data.size();
        compressed += (p.flags & PACKET_COMPRESSED) != 0;
        flushed += (p.flags & PACKET_FLUSHED) != 0;
        at_front += (p.flags & PACKET_AT_FRONT) != 0;
        auto got = d.decompress(p.data, p.flags);
        ASSERT_TRUE(got) << i << ": " << got.error().report();
        ASSERT_TRUE(std::equal(got->begin(), got->end(), data.begin(), data.end())) << i;
    }
    EXPECT_GT(compressed, 300u);
    EXPECT_GT(flushed, 10u);
    EXPECT_GT(at_front, 50u);
    EXPECT_LT(out, in / 2);
}

} // namespace
