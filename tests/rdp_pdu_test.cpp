// PDU decoders and encoders: decoded values, exact bytes, round trips, and
// malformed input refused with an error.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <map>

#include "rdp/bitmap.hpp"
#include "rdp/codec/mppc.hpp"
#include "rdp/codec/planar.hpp"
#include "rdp/pdu.hpp"
#include "rdp_client_pdus.hpp"

namespace {

using namespace rdp_test;

std::vector<std::string> described(const std::vector<rdp::InputEvent>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) {
        out.push_back(describe(e));
    }
    return out;
}

Bytes fast_path(const Bytes& events, std::size_t count) {
    Bytes out{static_cast<std::uint8_t>((count & 0x0F) << 2), 0};
    if (count > 15) {
        out[0] = 0;
        out.push_back(static_cast<std::uint8_t>(count));
    }
    rdp::put_bytes(out, events);
    out[1] = static_cast<std::uint8_t>(out.size());
    return out;
}

TEST(RdpInput, FastPathEventsDecodeInOrder) {
    struct Case {
        const char* events;
        std::size_t count;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"00 1e", 1, {"key down 0x1e"}},
        {"03 4d", 1, {"key up 0x4d ext"}},
        {"80 ac 20 81 ac 20", 2, {"unicode down 0x20ac", "unicode up 0x20ac"}},
        {"20 00 08 0a 00 14 00", 1, {"move 10 20"}},
        {"20 00 98 0a 00 14 00 20 00 10 0a 00 14 00", 2, {"move 10 20", "left down", "left up"}},
        {"20 00 a0 00 00 00 00 20 00 c0 00 00 00 00", 2, {"right down", "middle down"}},
        {"20 88 03 00 00 00 00 20 78 02 00 00 00 00", 2, {"wheel -120", "wheel 120"}},
        {"20 78 04 00 00 00 00 20 88 05 00 00 00 00", 2, {"wheels 120 0", "wheels -120 0"}},
        {"40 01 80 00 00 00 00 40 02 00 00 00 00 00", 2, {"x1 down", "x2 up"}},
        {"65", 1, {"sync 0x5"}},
        {"a0 00 08 fd ff 04 00", 1, {"relative -3 4"}},
        {"c0 10 27 00 00 00 1e", 2, {"key down 0x1e"}}, // a timestamp, then a key
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.events);
        auto events = rdp::decode_fast_path_input(fast_path(hex(c.events), c.count));
        ASSERT_TRUE(events) << events.error().alternate();
        EXPECT_EQ(described(*events), c.expected);
    }
    // More than fifteen events: the count in a byte of its own.
    Bytes many;
    for (int i = 0; i < 20; ++i) {
        rdp::put_bytes(many, hex("00 10"));
    }
    auto events = rdp::decode_fast_path_input(fast_path(many, 20));
    ASSERT_TRUE(events);
    EXPECT_EQ(events->size(), 20u);
}

TEST(RdpInput, MalformedFastPathIsRefused) {
    const Bytes bad[] = {
        hex("04 05 00 1e"),    // length beyond the bytes
        hex("04 03 00"),       // an event cut short
        hex("04 05 20 00 08"), // a pointer event cut short
        hex("04 04 e0 00"),    // no such event code
        hex("84 04 00 1e"),    // encrypted
        hex("04 05 00 1e 00"), // bytes after the events
        hex("08 04 00 1e"),    // two events announced, one there
    };
    for (const Bytes& b : bad) {
        EXPECT_FALSE(rdp::decode_fast_path_input(b)) << fmt::format("{:02x}", fmt::join(b, " "));
    }
}

Bytes slow_path(
    std::initializer_list<std::pair<std::uint16_t, std::array<std::uint16_t, 3>>> events) {
    Bytes out;
    rdp::put_u16le(out, static_cast<std::uint16_t>(events.size()));
    rdp::put_u16le(out, 0);
    for (const auto& [type, fields] : events) {
        rdp::put_u32le(out, 0);
        rdp::put_u16le(out, type);
        for (auto f : fields) {
            rdp::put_u16le(out, f);
        }
    }
    return out;
}

TEST(RdpInput, SlowPathEventsDecodeInOrder) {
    auto events = rdp::decode_slow_path_input(slow_path({
        {0x0000, {0, 0x0002, 0}},      // synchronize: num lock
        {0x0004, {0x0000, 0x1E, 0}},   // key press
        {0x0004, {0xC100, 0x4D, 0}},   // extended key release
        {0x0005, {0x0000, 0x00E9, 0}}, // Unicode press
        {0x0005, {0x8000, 0x00E9, 0}},
        {0x8001, {0x9800, 5, 6}}, // move with the left button down
        {0x8001, {0x2000, 5, 6}}, // right released
        {0x8001, {0x0288, 0, 0}}, // wheel
        {0x8002, {0x8002, 5, 6}}, // second extra button down
        {0x8004, {0x0800, 0xFFFF, 2}},
    }));
    ASSERT_TRUE(events) << events.error().alternate();
    EXPECT_EQ(
        described(*events),
        (std::vector<std::string>{"sync 0x2", "key down 0x1e", "key up 0x4d ext",
                                  "unicode down 0xe9", "unicode up 0xe9", "move 5 6", "left down",
                                  "right up", "wheel 136", "x2 down", "relative -1 2"}));
}

TEST(RdpInput, MalformedSlowPathIsRefused) {
    Bytes too_many = slow_path({{0x0004, {0, 0x1E, 0}}});
    too_many[0] = 0xFF; // 255 events announced, one there
    const Bytes bad[] = {too_many, slow_path({{0x0003, {0, 0, 0}}}),
                         slow_path({{0x0004, {0, 0x100, 0}}}), hex("01 00")};
    for (const Bytes& b : bad) {
        EXPECT_FALSE(rdp::decode_slow_path_input(b));
    }
}

TEST(RdpPdu, ClientInfoDecodesAndRefusesEveryTruncation) {
    const Bytes info = client_info(u"\u00e9lise", u"s3cret", u"");
    auto decoded = rdp::decode_client_info(info);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->credentials.username, "\xc3\xa9lise");
    EXPECT_EQ(decoded->credentials.password, "s3cret");
    EXPECT_FALSE(decoded->credentials.domain);
    for (std::size_t n = 0; n < info.size(); ++n) {
        EXPECT_FALSE(rdp::decode_client_info(std::span(info).first(n))) << n;
    }
    Bytes odd = info;
    odd[14] = 3; // an odd byte count for a Unicode user name
    EXPECT_FALSE(rdp::decode_client_info(odd));
    Bytes encrypted = info;
    encrypted[0] |= rdp::SEC_ENCRYPT;
    EXPECT_FALSE(rdp::decode_client_info(encrypted));
}

// The MCS and GCC framing of the protocol documents' connect initial, with
// its domain parameters.
TEST(RdpPdu, ConnectInitialFramingAndDomainParameters) {
    const Bytes pdu = connect_initial(client_blocks(3));
    auto payload = rdp::decode_x224_data(pdu);
    ASSERT_TRUE(payload);
    auto ci = rdp::decode_connect_initial(*payload);
    ASSERT_TRUE(ci);
    EXPECT_TRUE(ci->upward_flag);
    EXPECT_EQ(ci->target, (rdp::DomainParameters{34, 2, 0, 1, 0, 1, 65535, 2}));
    EXPECT_EQ(ci->minimum, (rdp::DomainParameters{1, 1, 1, 1, 0, 1, 1056, 2}));
    EXPECT_EQ(ci->maximum, (rdp::DomainParameters{65535, 64535, 65535, 1, 0, 1, 65535, 2}));
    auto blocks = rdp::decode_conference_create_request(ci->user_data);
    ASSERT_TRUE(blocks);
    auto data = rdp::decode_client_data(*blocks);
    ASSERT_TRUE(data);
    EXPECT_EQ(data->core.version, 0x00080004u);
    EXPECT_EQ(data->core.desktop_width, 1024);
    EXPECT_EQ(data->core.keyboard_layout, 0x409u);
    EXPECT_EQ(data->core.supported_color_depths, 0x000F);
    EXPECT_EQ(data->core.server_selected_protocol, rdp::PROTOCOL_SSL);
    EXPECT_EQ(data->channels.size(), 3u);
    for (std::size_t n = 0; n < payload->size(); n += 7) {
        auto cut = rdp::decode_connect_initial(payload->first(n));
        EXPECT_FALSE(cut) << n;
    }
}

TEST(RdpPdu, BadClientDataIsRefused) {
    Bytes many = client_blocks(32);
    EXPECT_FALSE(rdp::decode_client_data(many));
    EXPECT_FALSE(rdp::decode_client_data(hex("01 c0 02 00"))); // block shorter than its header
    EXPECT_FALSE(rdp::decode_client_data(hex("02 c0 0c 00 00 00 00 00 00 00 00 00"))); // no core
    Bytes cut = client_blocks(1);
    cut.resize(cut.size() - 1);
    EXPECT_FALSE(rdp::decode_client_data(cut));
    // Fuzzing found two network blocks of 31 channels each taken as 62: each
    // block may come once.
    const Bytes full = client_blocks(31);
    Bytes twice = full;
    twice.insert(twice.end(), full.end() - (8 + 12 * 31), full.end());
    auto doubled = rdp::decode_client_data(twice);
    ASSERT_FALSE(doubled);
    EXPECT_EQ(doubled.error().message(), "a second client data block of type 0xc003");
    EXPECT_TRUE(rdp::decode_client_data(client_blocks(31)));
}

// The server's Send Data Indications write their length in PER's one- or
// two-byte form and refuse a longer one, leaving the buffer as it was.
TEST(RdpPdu, SendDataIndicationLengths) {
    struct Case {
        std::size_t length;
        const char* length_bytes; // empty when refused
    };
    const Case cases[] = {{0, "00"},        {127, "7f"}, {128, "80 80"},
                          {16383, "bf ff"}, {16384, ""}, {40000, ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        Bytes out{1, 2, 3}; // what came before stays
        const std::size_t start = rdp::begin_send_data_indication(out, 1002, 1003);
        out.resize(out.size() + c.length, 0x5A);
        auto finished = rdp::finish_send_data_indication(out, start);
        if (std::string_view(c.length_bytes).empty()) {
            EXPECT_FALSE(finished);
            EXPECT_EQ(out, (Bytes{1, 2, 3}));
            continue;
        }
        ASSERT_TRUE(finished) << finished.error().alternate();
        const auto pdu = std::span<const std::uint8_t>(out).subspan(3);
        const Bytes length = hex(c.length_bytes);
        EXPECT_TRUE(std::equal(length.begin(), length.end(), pdu.begin() + 13));
        auto data = strict_send_data_indication(pdu);
        ASSERT_TRUE(data) << data.error().alternate();
        EXPECT_EQ(data->size(), c.length);
    }
    // A data PDU's headers count towards its length.
    Bytes out;
    EXPECT_TRUE(rdp::encode_server_data_pdu(
        out, rdp::PDUTYPE2_UPDATE, Bytes(rdp::MAX_PER_LENGTH - rdp::SHARE_DATA_HEADER_SIZE)));
    EXPECT_FALSE(rdp::encode_server_data_pdu(
        out, rdp::PDUTYPE2_UPDATE, Bytes(rdp::MAX_PER_LENGTH - rdp::SHARE_DATA_HEADER_SIZE + 1)));
}

// A viewer's Send Data Request: the fragmented form of the length is refused;
// a short length in the two-byte form is taken.
TEST(RdpPdu, SendDataRequestLengths) {
    struct Case {
        const char* length;
        std::size_t data;
        bool taken;
    };
    const Case cases[] = {
        {"05", 5, true},      {"80 05", 5, true},    {"81 00", 256, true},
        {"c1", 16384, false}, {"ff ff", 100, false}, {"06", 5, false}, // more than there is
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        Bytes payload = hex("64 00 05 03 eb 70");
        rdp::put_bytes(payload, hex(c.length));
        payload.resize(payload.size() + c.data, 0x11);
        auto mcs = rdp::decode_mcs_pdu(payload);
        ASSERT_EQ(mcs.has_value(), c.taken);
        if (c.taken) {
            EXPECT_EQ(std::get<rdp::SendDataRequest>(*mcs).data.size(), c.data);
        }
    }
}

// ---- bitmap updates, decoded back the way a viewer does ---------------------------

struct Received {
    std::vector<std::size_t> pdu_sizes;
    std::vector<std::size_t> update_sizes;
    std::vector<std::size_t> send_data_sizes; // slow path: each MCS user data's length
    std::size_t planar = 0, uncompressed = 0;
    std::size_t bulk_compressed = 0, bulk_flushed = 0; // PDUs
    std::vector<std::array<std::uint16_t, 4>> rects;   // left, top, width, height
};

// Paints every rectangle of the PDUs onto `canvas` (BGRA, desktop-sized).
// With bulk compression, `bulk` is the connection's decompressor.
void receive(const Bytes& pdus, const rdp::OutputSettings& s, std::vector<std::uint8_t>& canvas,
             Received& r, rdp::codec::MppcDecompressor* bulk = nullptr) {
    ASSERT_EQ(s.bulk_compression, bulk != nullptr);
    Bytes unpacked;
    auto unpack = [&](std::span<const std::uint8_t> data,
                      std::uint8_t flags) -> std::span<const std::uint8_t> {
        r.bulk_compressed += (flags & rdp::codec::PACKET_COMPRESSED) != 0;
        r.bulk_flushed += (flags & rdp::codec::PACKET_FLUSHED) != 0;
        auto got = bulk->decompress(data, flags);
        EXPECT_TRUE(got) << got.error().report();
        unpacked.assign(got->begin(), got->end());
        return unpacked;
    };
    Bytes pending;
    rdp::Cursor c(pdus);
    auto paint = [&](std::span<const std::uint8_t> update) {
        r.update_sizes.push_back(update.size());
        auto rects = paint_bitmap_update(update, s.desktop.width, canvas);
        ASSERT_TRUE(rects) << rects.error().alternate();
        for (const PaintedRect& rect : *rects) {
            r.rects.push_back({rect.left, rect.top, rect.width, rect.height});
            ++(rect.planar ? r.planar : r.uncompressed);
            if (rect.planar) {
                ASSERT_EQ(rect.compression_header, s.compression_header);
            }
        }
    };
    while (c.remaining() > 0) {
        const std::size_t start = c.position();
        if (s.fast_path) {
            ASSERT_EQ(*c.u8(), 0);
            const auto length = *c.u16be() & 0x7FFF;
            r.pdu_sizes.push_back(length);
            const auto header = *c.u8();
            const bool compressed = (header >> 6) == 2;
            ASSERT_EQ(compressed, s.bulk_compression);
            const std::uint8_t flags = compressed ? *c.u8() : 0;
            const auto size = *c.u16le();
            ASSERT_EQ(length, size + (compressed ? 7u : 6u));
            auto data = *c.bytes(size);
            if (compressed) {
                data = unpack(data, flags);
            }
            const int fragmentation = (header >> 4) & 3;
            ASSERT_EQ(header & 0x0F, 1);
            pending.insert(pending.end(), data.begin(), data.end());
            if (fragmentation == 0 || fragmentation == 1) {
                paint(pending);
                pending.clear();
            }
        } else {
            const auto length = (pdus[start + 2] << 8) | pdus[start + 3];
            r.pdu_sizes.push_back(length);
            auto pdu = *c.bytes(length);
            auto user_data = strict_send_data_indication(pdu);
            ASSERT_TRUE(user_data) << user_data.error().alternate();
            r.send_data_sizes.push_back(user_data->size());
            auto sc = rdp::decode_share_control(*user_data);
            ASSERT_TRUE(sc);
            // Slow-path output is never bulk compressed.
            ASSERT_FALSE(s.bulk_compression);
            auto sd = rdp::decode_share_data(sc->body);
            ASSERT_TRUE(sd);
            ASSERT_EQ(sd->pdu_type2, rdp::PDUTYPE2_UPDATE);
            paint(sd->payload);
        }
    }
    EXPECT_TRUE(pending.empty());
}

std::vector<std::uint8_t> test_pixels(std::size_t w, std::size_t h, bool noisy) {
    std::vector<std::uint8_t> px(w * h * 4);
    std::uint32_t n = 12345;
    for (std::size_t i = 0; i < w * h; ++i) {
        n = n * 1103515245 + 12345;
        const std::size_t x = i % w, y = i / w;
        px[i * 4 + 0] =
            noisy ? static_cast<std::uint8_t>(n >> 8) : static_cast<std::uint8_t>(x / 9);
        px[i * 4 + 1] =
            noisy ? static_cast<std::uint8_t>(n >> 16) : static_cast<std::uint8_t>(y / 5);
        px[i * 4 + 2] =
            noisy ? static_cast<std::uint8_t>(n >> 4) : static_cast<std::uint8_t>((x * y) >> 4);
        px[i * 4 + 3] = noisy ? static_cast<std::uint8_t>(n >> 24) : 255;
    }
    return px;
}

TEST(RdpBitmap, UpdatesReassembleToThePicture) {
    struct Case {
        const char* what;
        rdp::DesktopSize desktop;
        std::uint16_t x, y, w, h;
        bool fast_path;
        bool planar;
        std::optional<std::uint32_t> multifragment;
        bool noisy;
    };
    const Case cases[] = {
        {"a large planar update in fragments",
         {1280, 800},
         0,
         0,
         1280,
         800,
         true,
         true,
         0x3FFFF,
         false},
        {"noise goes uncompressed", {640, 480}, 7, 9, 301, 203, true, true, 0xFFFF, true},
        {"no reassembly: each update in one PDU",
         {1024, 768},
         0,
         0,
         999,
         333,
         true,
         true,
         std::nullopt,
         true},
        {"a small reassembly size shrinks the tiles",
         {800, 600},
         10,
         10,
         200,
         100,
         true,
         false,
         4000,
         false},
        {"slow-path output", {800, 600}, 100, 50, 333, 222, false, false, std::nullopt, true},
        {"slow-path output of a whole screen",
         {1920, 1080},
         0,
         0,
         1920,
         1080,
         false,
         true,
         std::nullopt,
         false},
        {"slow-path noise, uncompressed",
         {1920, 1080},
         0,
         0,
         1920,
         1080,
         false,
         true,
         std::nullopt,
         true},
        {"clipped at the desktop's edge",
         {300, 200},
         250,
         150,
         100,
         100,
         true,
         true,
         0xFFFF,
         false},
        {"one pixel", {100, 100}, 99, 99, 1, 1, true, true, 0xFFFF, false},
    };
    for (const auto& [c, bulk] : [&] {
             std::vector<std::pair<Case, bool>> both;
             for (const Case& c : cases) {
                 both.emplace_back(c, false);
                 both.emplace_back(c, true);
             }
             return both;
         }()) {
        SCOPED_TRACE(c.what);
        SCOPED_TRACE(bulk ? "bulk compressed" : "not bulk compressed");
        rdp::ClientCapabilities caps;
        caps.general_extra_flags = c.fast_path ? rdp::FASTPATH_OUTPUT_SUPPORTED : 0;
        caps.bitmap_compression = c.planar;
        caps.multifragment_max_request_size = c.multifragment;
        const auto s = rdp::choose_output(caps, c.desktop, 1007, 8388608,
                                          bulk ? rdp::INFO_COMPRESSION | (3 << 9) : 0);
        // Only fast-path output is bulk compressed.
        EXPECT_EQ(s.bulk_compression, bulk && c.fast_path);
        rdp::codec::MppcCompressor compressor;
        rdp::codec::MppcDecompressor decompressor;
        EXPECT_EQ(s.codec, c.planar ? rdp::BitmapCodec::planar : rdp::BitmapCodec::uncompressed);
        rdp::BitmapUpdate u;
        u.x = c.x;
        u.y = c.y;
        u.width = c.w;
        u.height = c.h;
        u.stride = c.w * 4u + 12; // rows with padding after them
        const auto px = test_pixels(c.w, c.h, c.noisy);
        u.data.resize(u.stride * c.h);
        for (std::size_t row = 0; row < c.h; ++row) {
            std::memcpy(&u.data[row * u.stride], &px[row * c.w * 4], c.w * 4u);
        }
        Bytes out;
        ASSERT_TRUE(rdp::encode_bitmap_update(u, s, out, nullptr, nullptr,
                                              s.bulk_compression ? &compressor : nullptr));
        std::vector<std::uint8_t> canvas(std::size_t{c.desktop.width} * c.desktop.height * 4);
        Received r;
        receive(out, s, canvas, r, s.bulk_compression ? &decompressor : nullptr);
        if (s.bulk_compression) {
            EXPECT_GT(r.bulk_compressed + r.bulk_flushed, 0u);
            EXPECT_EQ(r.bulk_flushed > 0, c.noisy) << r.bulk_compressed;
        }
        const std::size_t shown_w = std::min<std::size_t>(c.w, c.desktop.width - c.x);
        const std::size_t shown_h = std::min<std::size_t>(c.h, c.desktop.height - c.y);
        for (std::size_t y = 0; y < shown_h; ++y) {
            ASSERT_EQ(0, std::memcmp(&canvas[((c.y + y) * c.desktop.width + c.x) * 4],
                                     &px[y * c.w * 4], shown_w * 4))
                << "row " << y;
        }
        for (auto size : r.pdu_sizes) {
            EXPECT_LE(size, c.fast_path ? 0x7FFFu : 0xFFFFu);
        }
        for (auto size : r.update_sizes) {
            EXPECT_LE(size, s.max_update_size);
        }
        EXPECT_EQ(r.send_data_sizes.empty(), c.fast_path);
        for (auto size : r.send_data_sizes) {
            EXPECT_LE(size, rdp::MAX_PER_LENGTH);
        }
        if (c.planar && c.noisy) {
            EXPECT_GT(r.uncompressed, 0u);
        }
        if (c.planar && !c.noisy && c.w * c.h > 16) { // a tiny bitmap is smaller raw
            EXPECT_GT(r.planar, 0u);
        }
    }
}

// Sends the parts of a screen through one connection's picture of its
// viewer, paints what arrives on the viewer's canvas and checks that the
// canvas shows the part after each.
struct ViewerFixture {
    using Rects = std::vector<std::array<std::uint16_t, 4>>;

    ViewerFixture(rdp::DesktopSize desktop, bool hand_back)
        : desktop(desktop), hand_back(hand_back),
          screen(test_pixels(desktop.width, desktop.height, false)), canvas(screen.size()),
          shown(settings) {}

    static rdp::OutputSettings viewer_settings(rdp::DesktopSize desktop) {
        rdp::ClientCapabilities caps;
        caps.general_extra_flags = rdp::FASTPATH_OUTPUT_SUPPORTED;
        caps.bitmap_compression = true;
        caps.multifragment_max_request_size = 0x3FFFF;
        return rdp::choose_output(caps, desktop, 1007, 8388608);
    }

    // The rectangles sent for the part at (x, y), `unchanged` tiles left out.
    Rects send(std::uint16_t x, std::uint16_t y, std::uint16_t w, std::uint16_t h,
               std::size_t unchanged) {
        // The part's own rows, as the frame pump hands them over.
        rdp::BitmapUpdate u{x, y, w, h, rdp::PIXEL_FORMAT_BGRA32, {}, w * 4u};
        for (std::size_t row = 0; row < h; ++row) {
            const auto at = screen.begin() + ((y + row) * desktop.width + x) * 4;
            u.data.insert(u.data.end(), at, at + w * 4);
        }
        Bytes out;
        rdp::TileCounts counts;
        EXPECT_TRUE(rdp::encode_bitmap_update(u, settings, out, &counts, &shown));
        EXPECT_EQ(counts.unchanged, unchanged);
        if (hand_back) {
            shown.sent(std::move(u));
        }
        Received r;
        receive(out, settings, canvas, r);
        // Tiles left out must already be on the canvas as the screen has them.
        for (std::size_t row = y; row < y + h; ++row) {
            const std::size_t at = (row * desktop.width + x) * 4;
            EXPECT_EQ(0, std::memcmp(&canvas[at], &screen[at], w * 4u)) << "row " << row;
        }
        return r.rects;
    }

    void change(std::size_t x, std::size_t y) { screen[(y * desktop.width + x) * 4] ^= 1; }

    const rdp::DesktopSize desktop;
    const rdp::OutputSettings settings = viewer_settings(desktop);
    const bool hand_back;
    std::vector<std::uint8_t> screen;
    std::vector<std::uint8_t> canvas;
    rdp::ViewerPicture shown;
};

// Updates not handed back: only the cells' hashes speak.
TEST(RdpBitmap, TilesTheViewerAlreadyShowsAreLeftOut) {
    using Rects = ViewerFixture::Rects;
    ViewerFixture f({200, 300}, false);
    const Rects whole{{0, 0, 64, 255},  {64, 0, 64, 255},  {128, 0, 64, 255},  {192, 0, 8, 255},
                      {0, 255, 64, 45}, {64, 255, 64, 45}, {128, 255, 64, 45}, {192, 255, 8, 45}};

    // A black screen is news to a new viewer, whatever its picture starts as.
    std::vector<std::uint8_t> black(f.screen.size());
    std::swap(f.screen, black);
    EXPECT_EQ(f.send(0, 0, 200, 300, 0), whole);
    std::swap(f.screen, black);
    EXPECT_EQ(f.send(0, 0, 200, 300, 0), whole);
    EXPECT_EQ(f.send(0, 0, 200, 300, 8), Rects{});

    // One changed pixel resends its whole tile, here and at the desktop's corner.
    f.change(100, 70);
    f.screen.back() ^= 0x80;
    EXPECT_EQ(f.send(0, 0, 200, 300, 6), (Rects{{64, 0, 64, 255}, {192, 255, 8, 45}}));

    // Tiles that do not start on the first update's grid are new rectangles
    // in their cells: they go once, and again only when they change, however
    // their cells are shared between them.
    const Rects band{{30, 40, 64, 64}, {94, 40, 64, 64}, {158, 40, 22, 64}};
    EXPECT_EQ(f.send(30, 40, 150, 64, 0), band);
    EXPECT_EQ(f.send(30, 40, 150, 64, 3), Rects{});
    f.change(179, 103);
    EXPECT_EQ(f.send(30, 40, 150, 64, 2), (Rects{{158, 40, 22, 64}}));

    // A tile over pixels sent since in other rectangles goes again, even with
    // the pixels it had before.
    EXPECT_EQ(f.send(0, 0, 200, 300, 5),
              (Rects{{0, 0, 64, 255}, {64, 0, 64, 255}, {128, 0, 64, 255}}));
    EXPECT_EQ(f.send(0, 0, 200, 300, 8), Rects{});

    // Pixels a viewer was never sent are never taken as shown.
    rdp::ViewerPicture partly(f.settings);
    std::swap(f.shown, partly);
    EXPECT_EQ(f.send(10, 10, 100, 60, 0), (Rects{{10, 10, 64, 60}, {74, 10, 36, 60}}));
    EXPECT_EQ(f.send(0, 0, 64, 64, 0), (Rects{{0, 0, 64, 64}}));
    EXPECT_EQ(f.send(10, 10, 100, 60, 1), (Rects{{10, 10, 64, 60}}));
}

// Updates handed back: the latest, as many as fit a sixteenth of the desktop,
// are compared pixel for pixel wherever their tiles start, the latest first.
TEST(RdpBitmap, TheLatestUpdatesSpeakForTheirPixels) {
    using Rects = ViewerFixture::Rects;
    ViewerFixture f({800, 600}, true);
    EXPECT_EQ(f.send(10, 10, 100, 60, 0), (Rects{{10, 10, 64, 60}, {74, 10, 36, 60}}));
    EXPECT_EQ(f.send(0, 0, 64, 64, 0), (Rects{{0, 0, 64, 64}}));
    // Each pixel of these tiles was sent by one of the two.
    EXPECT_EQ(f.send(10, 10, 100, 60, 2), Rects{});
    EXPECT_EQ(f.send(5, 5, 50, 50, 1), Rects{});

    // Where a later update changed them, its pixels speak, not the earlier one's.
    const std::vector<std::uint8_t> before = f.screen;
    for (std::size_t x = 40; x < 64; ++x) {
        f.change(x, 20);
    }
    EXPECT_EQ(f.send(40, 0, 24, 64, 0), (Rects{{40, 0, 24, 64}}));
    EXPECT_EQ(f.send(10, 10, 100, 60, 2), Rects{});
    f.screen = before; // the viewer still shows the change
    EXPECT_EQ(f.send(10, 10, 100, 60, 1), (Rects{{10, 10, 64, 60}}));

    // An update too large to keep leaves no earlier one to speak for its
    // pixels: the earlier pixels are sent again after it.
    const std::vector<std::uint8_t> small = f.screen;
    for (std::size_t x = 0; x < 800; ++x) {
        f.change(x, 30);
    }
    EXPECT_EQ(f.send(0, 0, 800, 600, 0).size(), 13u * 3);
    f.screen = small;
    EXPECT_EQ(f.send(10, 10, 100, 60, 0), (Rects{{10, 10, 64, 60}, {74, 10, 36, 60}}));
}

// An update sent a band of tile rows at a time paints the same tiles as the
// whole, through one compressor's history.
TEST(RdpBitmap, BandsCarryTheSameTilesAsTheWhole) {
    const rdp::DesktopSize desktop{300, 700};
    rdp::ClientCapabilities caps;
    caps.general_extra_flags = rdp::FASTPATH_OUTPUT_SUPPORTED;
    caps.bitmap_compression = true;
    caps.multifragment_max_request_size = 0x3FFFF;
    const auto s =
        rdp::choose_output(caps, desktop, 1007, 8388608, rdp::INFO_COMPRESSION | (1 << 9));
    const std::uint16_t w = 250, h = 600;
    rdp::BitmapUpdate u{20, 30, w, h, rdp::PIXEL_FORMAT_BGRA32, test_pixels(w, h, true), w * 4u};
    auto bands = rdp::bitmap_band_rows(s);
    ASSERT_TRUE(bands);
    EXPECT_EQ(*bands, 255u);

    rdp::codec::MppcCompressor whole_compressor, band_compressor;
    rdp::codec::MppcDecompressor whole_decompressor, band_decompressor;
    std::vector<std::uint8_t> whole_canvas(std::size_t{desktop.width} * desktop.height * 4);
    std::vector<std::uint8_t> band_canvas = whole_canvas;
    Bytes out;
    ASSERT_TRUE(rdp::encode_bitmap_update(u, s, out, nullptr, nullptr, &whole_compressor));
    Received whole;
    receive(out, s, whole_canvas, whole, &whole_decompressor);
    Received banded;
    for (std::size_t row = 0; row < h; row += *bands) {
        out.clear();
        ASSERT_TRUE(
            rdp::encode_bitmap_band(u, row, *bands, s, out, nullptr, nullptr, &band_compressor));
        receive(out, s, band_canvas, banded, &band_decompressor);
    }
    EXPECT_EQ(banded.rects, whole.rects);
    EXPECT_EQ(band_canvas, whole_canvas);

    out.clear();
    auto off = rdp::encode_bitmap_band(u, 100, *bands, s, out, nullptr, nullptr, &band_compressor);
    ASSERT_FALSE(off);
    EXPECT_EQ(off.error().alternate(), "a band from row 100, not on a row of tiles 255 high");
    EXPECT_TRUE(out.empty());
}

TEST(RdpBitmap, BulkCompressionIsUsedFromThe64KiBTypeOn) {
    struct Case {
        std::uint32_t info_flags;
        bool bulk;
    };
    const Case cases[] = {
        {0, false},
        {rdp::INFO_COMPRESSION, false},            // the 8 KiB history only
        {3 << 9, false},                           // a type without the flag
        {rdp::INFO_COMPRESSION | (1 << 9), true},  // 64 KiB
        {rdp::INFO_COMPRESSION | (3 << 9), true},  // a later type: 64 KiB is within it
        {rdp::INFO_COMPRESSION | (15 << 9), true}, // the highest the mask holds
    };
    rdp::ClientCapabilities caps;
    caps.general_extra_flags = rdp::FASTPATH_OUTPUT_SUPPORTED;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.info_flags);
        const auto s = rdp::choose_output(caps, {100, 100}, 1007, 8388608, c.info_flags);
        EXPECT_EQ(s.bulk_compression, c.bulk);
        // Without reassembly an update is one PDU, whose header grows by the
        // compression flags.
        EXPECT_EQ(s.max_update_size, c.bulk ? 0x7FF8u : 0x7FF9u);
    }
}

// Updates one after the other share the connection's history: a picture
// sent again, moved, costs little the second time; noise between flushes it
// and the pictures after still arrive whole.
TEST(RdpBitmap, CompressedUpdatesShareOneHistory) {
    const rdp::DesktopSize desktop{640, 480};
    {
        rdp::ClientCapabilities caps;
        caps.general_extra_flags = rdp::FASTPATH_OUTPUT_SUPPORTED;
        caps.bitmap_compression = true;
        caps.multifragment_max_request_size = 0x3FFFF;
        const auto s =
            rdp::choose_output(caps, desktop, 1007, 8388608, rdp::INFO_COMPRESSION | (1 << 9));
        rdp::codec::MppcCompressor compressor;
        rdp::codec::MppcDecompressor decompressor;
        std::vector<std::uint8_t> canvas(std::size_t{desktop.width} * desktop.height * 4);
        std::vector<std::uint8_t> screen(canvas.size());
        // Sends `px` (w x h) at (x, y); gives the bytes it took.
        auto send = [&](std::uint16_t x, std::uint16_t y, std::uint16_t w, std::uint16_t h,
                        const std::vector<std::uint8_t>& px) {
            rdp::BitmapUpdate u{x, y, w, h, rdp::PIXEL_FORMAT_BGRA32, px, w * 4u};
            for (std::size_t row = 0; row < h; ++row) {
                std::memcpy(&screen[((y + row) * desktop.width + x) * 4], &px[row * w * 4], w * 4u);
            }
            Bytes out;
            EXPECT_TRUE(rdp::encode_bitmap_update(u, s, out, nullptr, nullptr, &compressor));
            Received r;
            receive(out, s, canvas, r, &decompressor);
            EXPECT_EQ(canvas, screen);
            return out.size();
        };
        const auto window = test_pixels(200, 120, false);
        const std::size_t first = send(10, 10, 200, 120, window);
        EXPECT_LT(send(13, 17, 200, 120, window), first / 2);
        send(300, 200, 64, 64, test_pixels(64, 64, true));
        EXPECT_EQ(send(10, 10, 200, 120, window), first); // as new as the first time
        send(0, 0, 640, 480, test_pixels(640, 480, false));
    }
}

TEST(RdpBitmap, BulkCompressionNeedsItsCompressor) {
    rdp::ClientCapabilities caps;
    caps.general_extra_flags = rdp::FASTPATH_OUTPUT_SUPPORTED;
    const auto with =
        rdp::choose_output(caps, {100, 100}, 1007, 8388608, rdp::INFO_COMPRESSION | (1 << 9));
    const auto without = rdp::choose_output(caps, {100, 100}, 1007, 8388608);
    rdp::BitmapUpdate u{0, 0, 10, 10, rdp::PIXEL_FORMAT_BGRA32, std::vector<std::uint8_t>(400), 40};
    rdp::codec::MppcCompressor compressor;
    Bytes out;
    EXPECT_FALSE(rdp::encode_bitmap_update(u, with, out));
    EXPECT_FALSE(rdp::encode_bitmap_update(u, without, out, nullptr, nullptr, &compressor));
    EXPECT_TRUE(out.empty());
}

TEST(RdpBitmap, MalformedUpdatesAreRefused) {
    rdp::ClientCapabilities caps;
    const auto s = rdp::choose_output(caps, {100, 100}, 1007, 8388608);
    rdp::BitmapUpdate short_data{
        0, 0, 10, 10, rdp::PIXEL_FORMAT_BGRA32, std::vector<std::uint8_t>(399), 40};
    rdp::BitmapUpdate narrow_stride{
        0, 0, 10, 10, rdp::PIXEL_FORMAT_BGRA32, std::vector<std::uint8_t>(400), 36};
    rdp::BitmapUpdate other_format{0, 0, 10, 10, 0x18, std::vector<std::uint8_t>(400), 40};
    for (const auto* u : {&short_data, &narrow_stride, &other_format}) {
        Bytes out;
        EXPECT_FALSE(rdp::encode_bitmap_update(*u, s, out));
        EXPECT_TRUE(out.empty());
    }
}

} // namespace
