#include "rdp/bitmap.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <optional>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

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

// GMAC under a fixed IV: the tag is GHASH of the pixels under a secret key,
// masked by a constant, so equal tags mean equal pixels but for a chance of at
// most (blocks + 1) / 2^128. The IV may repeat because no tag is ever shown
// to anyone. OpenSSL's GHASH runs on the processor's carry-less multiply, at
// a few gigabytes a second.
class ViewerPicture::Hasher {
public:
    using Tag = std::array<std::uint8_t, 16>;

    static std::unique_ptr<Hasher> make() {
        auto hasher = std::unique_ptr<Hasher>(new Hasher);
        unsigned char key[16];
        const bool made =
            hasher->ctx_ && RAND_bytes(key, sizeof key) == 1 &&
            EVP_EncryptInit_ex(hasher->ctx_.get(), EVP_aes_128_gcm(), nullptr, key, IV.data()) == 1;
        OPENSSL_cleanse(key, sizeof key);
        return made ? std::move(hasher) : nullptr;
    }

    // The tag of `height` rows of `width` pixels; none if OpenSSL failed.
    std::optional<Tag> tag(std::span<const std::uint8_t> pixels, std::size_t stride,
                           std::size_t width, std::size_t height) {
        EVP_CIPHER_CTX* ctx = ctx_.get();
        int length = 0;
        if (EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, IV.data()) != 1) {
            return std::nullopt;
        }
        for (std::size_t row = 0; row < height; ++row) {
            // Additional data only: nothing is encrypted.
            if (EVP_EncryptUpdate(ctx, nullptr, &length, pixels.data() + row * stride,
                                  static_cast<int>(width * 4)) != 1) {
                return std::nullopt;
            }
        }
        Tag tag;
        if (EVP_EncryptFinal_ex(ctx, tag.data(), &length) != 1 ||
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(tag.size()),
                                tag.data()) != 1) {
            return std::nullopt;
        }
        return tag;
    }

private:
    static constexpr std::array<unsigned char, 12> IV{};
    struct Free {
        void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
    };
    Hasher() : ctx_(EVP_CIPHER_CTX_new()) {}
    std::unique_ptr<EVP_CIPHER_CTX, Free> ctx_;
};

// One rectangle of a cell, as the viewer was last sent it. Empty when width is 0.
struct ViewerPicture::Piece {
    std::size_t x = 0, y = 0, width = 0, height = 0;
    Hasher::Tag tag{};

    bool overlaps(const Piece& o) const {
        return width != 0 && x < o.x + o.width && o.x < x + width && y < o.y + o.height &&
               o.y < y + height;
    }
    bool same_place(const Piece& o) const {
        return x == o.x && y == o.y && width == o.width && height == o.height;
    }
};

// The tiles of one update lie on a grid of the cells' size from the update's
// corner, so at most four of them meet in one cell.
struct ViewerPicture::Cell {
    std::array<Piece, 4> pieces;
    std::size_t next = 0; // the slot given up when all are taken

    // Forgets whatever overlaps `p`: the viewer is about to be sent it.
    void forget(const Piece& p) {
        for (Piece& held : pieces) {
            if (held.overlaps(p)) {
                held.width = 0;
            }
        }
    }
    void hold(const Piece& p) {
        for (Piece& held : pieces) {
            if (held.width == 0) {
                held = p;
                return;
            }
        }
        pieces[next] = p;
        next = (next + 1) % pieces.size();
    }
    bool holds(const Piece& p) const {
        return std::any_of(pieces.begin(), pieces.end(), [&](const Piece& held) {
            return held.width != 0 && held.same_place(p) && held.tag == p.tag;
        });
    }
};

// An update as the viewer was sent it, clipped to the desktop.
struct ViewerPicture::Recent {
    std::size_t x = 0, y = 0, width = 0, height = 0;
    BitmapUpdate update;
};

ViewerPicture::ViewerPicture(const OutputSettings& settings)
    : desktop_width_(settings.desktop.width), desktop_height_(settings.desktop.height),
      recent_budget_(desktop_width_ * desktop_height_ * 4 / 16) {
    const auto tile = tile_size(settings.max_update_size);
    if (!tile) {
        return; // encode_bitmap_update refuses these settings itself
    }
    cell_width_ = tile->first;
    cell_height_ = tile->second;
    columns_ = (desktop_width_ + cell_width_ - 1) / cell_width_;
    cells_.resize(columns_ * ((desktop_height_ + cell_height_ - 1) / cell_height_));
    hasher_ = Hasher::make();
}

ViewerPicture::ViewerPicture(ViewerPicture&&) noexcept = default;
ViewerPicture& ViewerPicture::operator=(ViewerPicture&&) noexcept = default;
ViewerPicture::~ViewerPicture() = default;

bool ViewerPicture::recently_sent(std::span<const std::uint8_t> pixels, std::size_t stride,
                                  std::size_t x, std::size_t y, std::size_t width,
                                  std::size_t height) const {
    // Which of the tile's pixels the later updates have settled, a row of at
    // most 64 in one word: an earlier update never speaks for those.
    constexpr std::size_t MOST_ROWS = 255;
    if (recent_.empty() || width > 64 || height > MOST_ROWS) {
        return false;
    }
    std::array<std::uint64_t, MOST_ROWS> settled{};
    std::size_t left = width * height;
    for (const Recent& r : recent_) {
        const std::size_t x0 = std::max(x, r.x), x1 = std::min(x + width, r.x + r.width);
        const std::size_t y0 = std::max(y, r.y), y1 = std::min(y + height, r.y + r.height);
        if (x0 >= x1 || y0 >= y1) {
            continue;
        }
        const std::uint64_t span =
            (x1 - x0 == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << (x1 - x0)) - 1) << (x0 - x);
        for (std::size_t row = y0; row < y1; ++row) {
            std::uint64_t open = span & ~settled[row - y];
            settled[row - y] |= open;
            left -= static_cast<std::size_t>(std::popcount(open));
            const std::uint8_t* ours = pixels.data() + (row - y) * stride;
            const std::uint8_t* theirs =
                r.update.data.data() + (row - r.update.y) * r.update.stride;
            while (open != 0) {
                const int from = std::countr_zero(open);
                const int run = std::countr_one(open >> from);
                const std::size_t at = x + static_cast<std::size_t>(from);
                if (std::memcmp(ours + (at - x) * 4, theirs + (at - r.update.x) * 4,
                                static_cast<std::size_t>(run) * 4) != 0) {
                    return false;
                }
                open &= run == 64 ? 0 : ~(((std::uint64_t{1} << run) - 1) << from);
            }
        }
        if (left == 0) {
            return true;
        }
    }
    return false;
}

bool ViewerPicture::shows(std::span<const std::uint8_t> pixels, std::size_t stride, std::size_t x,
                          std::size_t y, std::size_t width, std::size_t height) {
    if (cells_.empty() || width == 0 || height == 0 || x >= desktop_width_ ||
        y >= desktop_height_) {
        return false;
    }
    width = std::min(width, desktop_width_ - x);
    height = std::min(height, desktop_height_ - y);
    if (recently_sent(pixels, stride, x, y, width, height)) {
        return true;
    }
    // The tile's pieces, one in each cell it meets.
    struct Look {
        Cell* cell;
        Piece piece;
        bool hashed;
    };
    std::array<Look, 4> looks;
    std::size_t count = 0;
    bool all_held = hasher_ != nullptr;
    for (std::size_t top = y; top < y + height;) {
        const std::size_t bottom = std::min(y + height, (top / cell_height_ + 1) * cell_height_);
        for (std::size_t left = x; left < x + width;) {
            const std::size_t right = std::min(x + width, (left / cell_width_ + 1) * cell_width_);
            Cell& cell = cells_[(top / cell_height_) * columns_ + left / cell_width_];
            Piece piece{left, top, right - left, bottom - top, {}};
            if (count == looks.size()) {
                // Larger than a cell, as no tile is: sent, but never held.
                cell.forget(piece);
                all_held = false;
            } else {
                std::optional<Hasher::Tag> tag;
                if (hasher_) {
                    tag = hasher_->tag(pixels.subspan((top - y) * stride + (left - x) * 4), stride,
                                       piece.width, piece.height);
                }
                piece.tag = tag.value_or(Hasher::Tag{});
                looks[count++] = Look{&cell, piece, tag.has_value()};
                all_held = all_held && tag && cell.holds(piece);
            }
            left = right;
        }
        top = bottom;
    }
    if (all_held) {
        return true;
    }
    for (std::size_t i = 0; i < count; ++i) {
        looks[i].cell->forget(looks[i].piece);
        if (looks[i].hashed) {
            looks[i].cell->hold(looks[i].piece);
        }
    }
    return false;
}

void ViewerPicture::sent(BitmapUpdate&& update) {
    if (update.x >= desktop_width_ || update.y >= desktop_height_ || update.width == 0 ||
        update.height == 0) {
        return;
    }
    Recent r{update.x,
             update.y,
             std::min<std::size_t>(update.width, desktop_width_ - update.x),
             std::min<std::size_t>(update.height, desktop_height_ - update.y),
             {}};
    const std::size_t bytes = update.data.size();
    if (bytes > recent_budget_) {
        // Not kept, so no earlier update may speak for the pixels it covers.
        std::erase_if(recent_, [&](const Recent& old) {
            const bool overlaps = old.x < r.x + r.width && r.x < old.x + old.width &&
                                  old.y < r.y + r.height && r.y < old.y + old.height;
            if (overlaps) {
                recent_bytes_ -= old.update.data.size();
            }
            return overlaps;
        });
        return;
    }
    r.update = std::move(update);
    recent_.push_front(std::move(r));
    recent_bytes_ += bytes;
    while (recent_bytes_ > recent_budget_) {
        recent_bytes_ -= recent_.back().update.data.size();
        recent_.pop_back();
    }
}

Result<std::size_t> bitmap_band_rows(const OutputSettings& settings) {
    return QHR_TRY(tile_size(settings.max_update_size)).second;
}

Result<void> encode_bitmap_update(const BitmapUpdate& update, const OutputSettings& settings,
                                  Bytes& out, TileCounts* counts, ViewerPicture* shown,
                                  codec::MppcCompressor* bulk) {
    return encode_bitmap_band(update, 0, update.height, settings, out, counts, shown, bulk);
}

Result<void> encode_bitmap_band(const BitmapUpdate& update, std::size_t first_row, std::size_t rows,
                                const OutputSettings& settings, Bytes& out, TileCounts* counts,
                                ViewerPicture* shown, codec::MppcCompressor* bulk) {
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
    if (first_row % tile_height != 0) {
        return failf("a band from row {}, not on a row of tiles {} high", first_row, tile_height);
    }
    const std::size_t end_row = std::min(height, first_row + std::min(rows, height));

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

    for (std::size_t ty = first_row; ty < end_row; ty += tile_height) {
        for (std::size_t tx = 0; tx < width; tx += tile_width) {
            const Tile t{static_cast<std::uint16_t>(update.x + tx),
                         static_cast<std::uint16_t>(update.y + ty),
                         static_cast<std::uint16_t>(std::min(tile_width, width - tx)),
                         static_cast<std::uint16_t>(std::min(tile_height, end_row - ty))};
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
