#include "rdp/bitmap.hpp"

#include <algorithm>
#include <cstring>

#include "rdp/acceptor.hpp"
#include "rdp/codec/planar.hpp"
#include "rdp/codec/uncompressed.hpp"

namespace rdp {

namespace {

constexpr std::uint16_t BITMAP_COMPRESSION = 0x0001;
constexpr std::uint16_t BITMAP_NO_COMPRESSION_HDR = 0x0400;
constexpr std::size_t FAST_PATH_HEADERS = 3 + 3; // PDU header with a 2-byte length, update header
constexpr std::size_t COMPRESSION_FLAGS = 1;     // in the update header when compressed
constexpr std::uint8_t FASTPATH_OUTPUT_COMPRESSION_USED = 0x2;
constexpr std::size_t UPDATE_HEADER = 4; // update type, number of rectangles
constexpr std::size_t RECT_HEADER = 18;
constexpr std::size_t COMPRESSION_HEADER = 8;
// Tall, narrow tiles: planar codes each row against the one above it, so
// fewer tiles down the screen means fewer rows coded from nothing. 64 x 255
// is the largest such tile whose uncompressed bitmap still fits the 16-bit
// length.
constexpr std::size_t TILE_WIDTH = 64;
constexpr std::size_t TILE_HEIGHT = 255;
// A slow-path update is one Send Data Indication, whose length has at most
// 14 bits; a bitmap is never split across two.
constexpr std::size_t MAX_SLOW_PATH_UPDATE = MAX_PER_LENGTH - SHARE_DATA_HEADER_SIZE;

// The most update data one fast-path PDU carries.
constexpr std::size_t fast_path_fragment(bool bulk) {
    return MAX_FAST_PATH_PDU - FAST_PATH_HEADERS - (bulk ? COMPRESSION_FLAGS : 0);
}

struct Tile {
    std::uint16_t x, y, width, height;
};

} // namespace

OutputSettings choose_output(const ClientCapabilities& caps, DesktopSize desktop,
                             std::uint16_t user_id, std::uint32_t server_max_request_size,
                             std::uint32_t info_flags) {
    OutputSettings s;
    s.desktop = desktop;
    s.user_id = user_id;
    s.fast_path = (caps.general_extra_flags & FASTPATH_OUTPUT_SUPPORTED) != 0;
    // A compressed 32-bit bitmap is always planar, so a viewer that takes
    // compression at 32 bits a pixel (which every viewer served has agreed to)
    // takes planar. Leaving out the alpha plane of opaque pixels loses nothing,
    // so it needs no permission to skip alpha.
    s.codec = caps.bitmap_compression ? BitmapCodec::planar : BitmapCodec::uncompressed;
    s.compression_header = (caps.general_extra_flags & NO_BITMAP_COMPRESSION_HDR) == 0;
    // Any type from 64 KiB on lets the server use 64 KiB; the 8 KiB kind alone
    // is not served. Slow-path output goes uncompressed: its share data
    // header's compressed length can be read two ways, and no viewer here
    // sends without fast-path output to tell which it takes.
    const auto bulk = bulk_compression_type(info_flags);
    s.bulk_compression = s.fast_path && bulk && *bulk >= codec::PACKET_COMPR_TYPE_64K;
    const std::size_t single = fast_path_fragment(s.bulk_compression);
    if (!s.fast_path) {
        s.max_update_size = MAX_SLOW_PATH_UPDATE;
    } else if (caps.multifragment_max_request_size) {
        s.max_update_size =
            std::min<std::size_t>(*caps.multifragment_max_request_size, server_max_request_size);
    } else {
        s.max_update_size = single;
    }
    return s;
}

namespace {

// The largest tile whose bitmap, with the headers of its update, fits in
// `limit` bytes when sent uncompressed.
Result<std::pair<std::size_t, std::size_t>> tile_size(std::size_t limit) {
    const std::size_t overhead = UPDATE_HEADER + RECT_HEADER + COMPRESSION_HEADER;
    const std::size_t room = std::min<std::size_t>(limit > overhead ? limit - overhead : 0, 0xFFFF);
    std::size_t width = TILE_WIDTH;
    std::size_t height = std::min<std::size_t>(TILE_HEIGHT, room / (TILE_WIDTH * 4));
    if (height == 0) {
        height = 1;
        width = std::min<std::size_t>(TILE_WIDTH, room / 4);
    }
    if (width == 0) {
        return failf("the viewer's largest update of {} bytes holds no bitmap", limit);
    }
    return std::pair{width, height};
}

// Each fragment is compressed on its own: the viewer decompresses before it
// reassembles. A compressed fragment is never longer than the data it
// carries, so the fragment sizes hold either way.
void put_fast_path_update(Bytes& out, std::span<const std::uint8_t> data,
                          codec::MppcCompressor* bulk, Bytes& packet) {
    const std::size_t max_fragment = fast_path_fragment(bulk != nullptr);
    const std::size_t count = (data.size() + max_fragment - 1) / max_fragment;
    for (std::size_t i = 0; i < count; ++i) {
        auto piece =
            data.subspan(i * max_fragment, std::min(max_fragment, data.size() - i * max_fragment));
        std::uint8_t fragmentation = 0; // single
        if (count > 1) {
            fragmentation = i == 0 ? 2 : (i + 1 == count ? 1 : 3); // first, last, next
        }
        std::uint8_t flags = 0;
        if (bulk) {
            packet.clear();
            flags = bulk->compress(piece, packet);
            piece = packet;
        }
        const std::size_t length =
            piece.size() + FAST_PATH_HEADERS + (bulk ? COMPRESSION_FLAGS : 0);
        put_u8(out, 0x00); // fast-path output, no encryption
        put_u16be(out, static_cast<std::uint16_t>(0x8000 | length));
        put_u8(out, static_cast<std::uint8_t>(
                        0x01 | (fragmentation << 4) |
                        (bulk ? FASTPATH_OUTPUT_COMPRESSION_USED << 6 : 0))); // bitmap update
        if (bulk) {
            put_u8(out, flags);
        }
        put_u16le(out, static_cast<std::uint16_t>(piece.size()));
        put_bytes(out, piece);
    }
}

} // namespace

ViewerPicture::ViewerPicture(DesktopSize desktop)
    : width_(desktop.width), words_per_row_((std::size_t{desktop.width} + 63) / 64),
      pixels_(std::size_t{desktop.width} * desktop.height * 4),
      known_(words_per_row_ * desktop.height) {}

namespace {

// Bits [from, to) of a row held in 64-bit words, as (word, mask) pairs.
template <typename F> void for_each_word(std::size_t from, std::size_t to, F f) {
    while (from < to) {
        const std::size_t word = from / 64, bit = from % 64;
        const std::size_t n = std::min<std::size_t>(64 - bit, to - from);
        const std::uint64_t mask = (n == 64 ? ~std::uint64_t{0} : ((std::uint64_t{1} << n) - 1))
                                   << bit;
        f(word, mask);
        from += n;
    }
}

} // namespace

bool ViewerPicture::known(std::size_t x, std::size_t y, std::size_t width,
                          std::size_t height) const {
    for (std::size_t row = y; row < y + height; ++row) {
        const std::uint64_t* words = &known_[row * words_per_row_];
        bool all = true;
        for_each_word(x, x + width, [&](std::size_t w, std::uint64_t mask) {
            all = all && (words[w] & mask) == mask;
        });
        if (!all) {
            return false;
        }
    }
    return true;
}

void ViewerPicture::mark_known(std::size_t x, std::size_t y, std::size_t width,
                               std::size_t height) {
    for (std::size_t row = y; row < y + height; ++row) {
        std::uint64_t* words = &known_[row * words_per_row_];
        for_each_word(x, x + width, [&](std::size_t w, std::uint64_t mask) { words[w] |= mask; });
    }
}

bool ViewerPicture::shows(std::span<const std::uint8_t> pixels, std::size_t stride, std::size_t x,
                          std::size_t y, std::size_t width, std::size_t height) {
    const std::size_t row_bytes = width * 4;
    std::uint8_t* at = &pixels_[(y * width_ + x) * 4];
    if (known(x, y, width, height)) {
        bool same = true;
        for (std::size_t row = 0; row < height && same; ++row) {
            same = std::memcmp(at + row * width_ * 4, pixels.data() + row * stride, row_bytes) == 0;
        }
        if (same) {
            return true;
        }
    } else {
        mark_known(x, y, width, height);
    }
    for (std::size_t row = 0; row < height; ++row) {
        std::memcpy(at + row * width_ * 4, pixels.data() + row * stride, row_bytes);
    }
    return false;
}

Result<void> encode_bitmap_update(const BitmapUpdate& update, const OutputSettings& settings,
                                  Bytes& out, TileCounts* counts, ViewerPicture* shown,
                                  codec::MppcCompressor* bulk) {
    if (settings.bulk_compression != (bulk != nullptr)) {
        return fail("bulk compression without its compressor, or a compressor without it");
    }
    if (update.format != PIXEL_FORMAT_BGRA32) {
        return failf("bitmap format {:#x} is not 32-bit BGRA", update.format);
    }
    if (update.x >= settings.desktop.width || update.y >= settings.desktop.height ||
        update.width == 0 || update.height == 0) {
        return {};
    }
    const std::size_t width =
        std::min<std::size_t>(update.width, settings.desktop.width - update.x);
    const std::size_t height =
        std::min<std::size_t>(update.height, settings.desktop.height - update.y);
    if (update.stride < std::size_t{update.width} * 4 ||
        update.data.size() <
            (std::size_t{update.height} - 1) * update.stride + std::size_t{update.width} * 4) {
        return failf("bitmap update of {}x{} with {} bytes at a stride of {}", update.width,
                     update.height, update.data.size(), update.stride);
    }
    const auto [tile_width, tile_height] = QHR_TRY(tile_size(settings.max_update_size));

    Bytes data; // one TS_UPDATE_BITMAP_DATA
    Bytes bitmap;
    Bytes packet; // a compressed PDU's data
    std::uint16_t rects = 0;
    auto flush = [&]() -> Result<void> {
        if (rects == 0) {
            return {};
        }
        set_u16le(data, 2, rects);
        rects = 0;
        if (settings.fast_path) {
            put_fast_path_update(out, data, bulk, packet);
            return {};
        }
        return encode_server_data_pdu(out, PDUTYPE2_UPDATE, data);
    };
    auto start_update = [&] {
        data.clear();
        put_u16le(data, 1); // UPDATETYPE_BITMAP
        put_u16le(data, 0);
    };
    start_update();

    for (std::size_t ty = 0; ty < height; ty += tile_height) {
        for (std::size_t tx = 0; tx < width; tx += tile_width) {
            const Tile t{static_cast<std::uint16_t>(update.x + tx),
                         static_cast<std::uint16_t>(update.y + ty),
                         static_cast<std::uint16_t>(std::min(tile_width, width - tx)),
                         static_cast<std::uint16_t>(std::min(tile_height, height - ty))};
            const std::size_t offset = ty * update.stride + tx * 4;
            const auto pixels = std::span<const std::uint8_t>(update.data).subspan(offset);
            if (shown && shown->shows(pixels, update.stride, t.x, t.y, t.width, t.height)) {
                if (counts) {
                    ++counts->unchanged;
                }
                continue;
            }
            const std::size_t raw = std::size_t{t.width} * t.height * 4;
            bitmap.clear();
            bool compressed = false;
            if (settings.codec == BitmapCodec::planar) {
                codec::planar_encode(pixels, update.stride, t.width, t.height, bitmap);
                compressed = bitmap.size() < raw;
            }
            if (counts) {
                ++(compressed ? counts->planar : counts->uncompressed);
            }
            if (!compressed) {
                bitmap.clear();
                codec::uncompressed_encode(pixels, update.stride, t.width, t.height, bitmap);
            }
            const bool header = compressed && settings.compression_header;
            const std::size_t entry =
                RECT_HEADER + (header ? COMPRESSION_HEADER : 0) + bitmap.size();
            if (rects > 0 && data.size() + entry > settings.max_update_size) {
                QHR_TRY(flush());
                start_update();
            }
            put_u16le(data, t.x);
            put_u16le(data, t.y);
            put_u16le(data, static_cast<std::uint16_t>(t.x + t.width - 1));
            put_u16le(data, static_cast<std::uint16_t>(t.y + t.height - 1));
            put_u16le(data, t.width);
            put_u16le(data, t.height);
            put_u16le(data, 32);
            std::uint16_t flags = 0;
            if (compressed) {
                flags = BITMAP_COMPRESSION |
                        (settings.compression_header ? 0 : BITMAP_NO_COMPRESSION_HDR);
            }
            put_u16le(data, flags);
            put_u16le(data, static_cast<std::uint16_t>(bitmap.size() +
                                                       (header ? COMPRESSION_HEADER : 0)));
            if (header) {
                put_u16le(data, 0); // first row size
                put_u16le(data, static_cast<std::uint16_t>(bitmap.size()));
                put_u16le(data, static_cast<std::uint16_t>(t.width * 4));
                put_u16le(data, static_cast<std::uint16_t>(raw));
            }
            put_bytes(data, bitmap);
            ++rects;
        }
    }
    return flush();
}

} // namespace rdp
