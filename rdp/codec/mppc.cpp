#include "rdp/codec/mppc.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>

namespace rdp::codec {

namespace {

constexpr unsigned HASH_BITS = 15;
constexpr std::size_t HASH_SIZE = std::size_t{1} << HASH_BITS;
// How many earlier positions with the same hash are tried: more finds longer
// matches in busy history, at a cost on every byte.
constexpr int CHAIN_DEPTH = 8;
constexpr std::size_t MIN_MATCH = 3;
constexpr std::size_t MAX_MATCH = 65535;
// A long match has its first and last positions entered in the hash, not
// every one: the run's middle adds nothing the ends do not.
constexpr std::size_t INSERT_EDGE = 16;
// Reads of 8 bytes at a time may run this far past the history's end.
constexpr std::size_t SLACK = 8;

std::uint32_t load32(const std::uint8_t* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

std::uint64_t load64(const std::uint8_t* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

std::size_t hash3(const std::uint8_t* p) {
    // Little-endian order of the three bytes; the build targets are all x86.
    return ((load32(p) & 0xFFFFFF) * 2654435761u) >> (32 - HASH_BITS);
}

// Bits most significant first, as the stream is read.
class BitWriter {
public:
    explicit BitWriter(std::uint8_t* out) : out_(out) {}

    void put(std::uint32_t bits, unsigned count) {
        acc_ = (acc_ << count) | bits;
        pending_ += count;
        while (pending_ >= 8) {
            pending_ -= 8;
            out_[size_++] = static_cast<std::uint8_t>(acc_ >> pending_);
        }
    }
    // The bytes so far, with the last one padded with zero bits.
    std::size_t finish() {
        if (pending_ > 0) {
            out_[size_++] = static_cast<std::uint8_t>(acc_ << (8 - pending_));
            pending_ = 0;
        }
        return size_;
    }
    std::size_t size() const { return size_; }

private:
    std::uint8_t* out_;
    std::size_t size_ = 0;
    std::uint64_t acc_ = 0;
    unsigned pending_ = 0;
};

void put_literal(BitWriter& w, std::uint8_t byte) {
    if (byte < 0x80) {
        w.put(byte, 8);
    } else {
        w.put(0x100 | (byte & 0x7F), 9); // 10 and the low 7 bits
    }
}

void put_copy_offset(BitWriter& w, std::size_t offset) {
    const auto o = static_cast<std::uint32_t>(offset);
    if (o < 64) {
        w.put(0x7C0 | o, 11); // 11111 + 6 bits
    } else if (o < 320) {
        w.put(0x1E00 | (o - 64), 13); // 11110 + 8 bits
    } else if (o < 2368) {
        w.put(0x7000 | (o - 320), 15); // 1110 + 11 bits
    } else {
        w.put(0x60000 | (o - 2368), 19); // 110 + 16 bits
    }
}

void put_length_of_match(BitWriter& w, std::size_t length) {
    if (length == 3) {
        w.put(0, 1);
        return;
    }
    // 2^k <= length < 2^(k+1): k-1 ones and a zero, then the low k bits.
    const auto l = static_cast<std::uint32_t>(length);
    const unsigned k = static_cast<unsigned>(std::bit_width(l)) - 1;
    w.put((((1u << k) - 2) << k) | (l & ((1u << k) - 1)), 2 * k);
}

// How far the bytes at `a` and `b` agree, up to `limit`; both may be read up
// to 8 bytes past the limit.
std::size_t match_length(const std::uint8_t* a, const std::uint8_t* b, std::size_t limit) {
    std::size_t n = 0;
    while (n < limit) {
        const std::uint64_t diff = load64(a + n) ^ load64(b + n);
        if (diff != 0) {
            n += static_cast<std::size_t>(std::countr_zero(diff)) / 8;
            return std::min(n, limit);
        }
        n += 8;
    }
    return limit;
}

} // namespace

MppcCompressor::MppcCompressor()
    : history_(new std::uint8_t[MPPC_HISTORY_SIZE + SLACK]()),
      head_(new std::uint16_t[HASH_SIZE]()), chain_(new std::uint16_t[MPPC_HISTORY_SIZE]()) {}

MppcCompressor::~MppcCompressor() = default;

void MppcCompressor::reset() {
    // Only positions below the one being compressed are ever referred to, and
    // those hold this history's own bytes: the old ones need no clearing, nor
    // do the hash entries that still point at them (every candidate is
    // compared before it is used).
    offset_ = 0;
    restart_ = true;
}

std::uint8_t MppcCompressor::compress(std::span<const std::uint8_t> data,
                                      std::vector<std::uint8_t>& out) {
    const std::uint8_t raw = PACKET_COMPR_TYPE_64K | PACKET_FLUSHED;
    if (data.size() > MPPC_MAX_PACKET) {
        reset();
        out.insert(out.end(), data.begin(), data.end());
        return raw;
    }
    std::uint8_t flags = PACKET_COMPR_TYPE_64K | PACKET_COMPRESSED;
    if (restart_ || offset_ + data.size() > MPPC_HISTORY_SIZE) {
        offset_ = 0;
        flags |= PACKET_AT_FRONT;
    }
    if (!data.empty()) {
        // An empty span may have no pointer at all, which memcpy may not see.
        std::memcpy(history_.get() + offset_, data.data(), data.size());
    }
    if (!encode(offset_, offset_ + data.size())) {
        reset();
        out.insert(out.end(), data.begin(), data.end());
        return raw;
    }
    offset_ += data.size();
    restart_ = false;
    out.insert(out.end(), scratch_.begin(), scratch_.end());
    return flags;
}

bool MppcCompressor::encode(std::size_t from, std::size_t to) {
    const std::size_t size = to - from;
    // The longest token is 49 bits: room for it past the give-up point.
    scratch_.resize(size + 8);
    BitWriter w(scratch_.data());
    const std::uint8_t* h = history_.get();
    auto insert = [&](std::size_t p) {
        const std::size_t key = hash3(h + p);
        chain_[p] = head_[key];
        head_[key] = static_cast<std::uint16_t>(p);
    };

    std::size_t pos = from;
    while (pos < to) {
        std::size_t best = 0, best_offset = 0;
        if (to - pos >= MIN_MATCH) {
            const std::size_t limit = std::min(to - pos, MAX_MATCH);
            const std::size_t key = hash3(h + pos);
            std::size_t cand = head_[key];
            chain_[pos] = head_[key];
            head_[key] = static_cast<std::uint16_t>(pos);
            for (int depth = 0; depth < CHAIN_DEPTH && cand < pos; ++depth) {
                // A candidate must beat the best at its last byte to be worth
                // measuring.
                if (h[cand + best] == h[pos + best]) {
                    const std::size_t n = match_length(h + cand, h + pos, limit);
                    if (n > best) {
                        best = n;
                        best_offset = pos - cand;
                        if (n == limit) {
                            break;
                        }
                    }
                }
                const std::size_t next = chain_[cand];
                if (next >= cand) {
                    break;
                }
                cand = next;
            }
        }
        if (best >= MIN_MATCH) {
            put_copy_offset(w, best_offset);
            put_length_of_match(w, best);
            // Positions up to `to` - 3 have three bytes to hash.
            const std::size_t end = pos + best;
            const std::size_t stop = std::min(end, to - MIN_MATCH + 1);
            const std::size_t first_part = std::min(stop, pos + 1 + INSERT_EDGE);
            for (std::size_t p = pos + 1; p < first_part; ++p) {
                insert(p);
            }
            for (std::size_t p = std::max(first_part, end > INSERT_EDGE ? end - INSERT_EDGE : 0);
                 p < stop; ++p) {
                insert(p);
            }
            pos = end;
        } else {
            put_literal(w, h[pos]);
            ++pos;
        }
        if (w.size() >= size) {
            return false;
        }
    }
    const std::size_t written = w.finish();
    if (written >= size) {
        return false;
    }
    scratch_.resize(written);
    return true;
}

MppcDecompressor::MppcDecompressor() : history_(new std::uint8_t[MPPC_HISTORY_SIZE]()) {}

MppcDecompressor::~MppcDecompressor() = default;

namespace {

class BitReader {
public:
    explicit BitReader(std::span<const std::uint8_t> data) : data_(data) {}

    std::size_t left() const { return data_.size() * 8 - pos_; }
    // The next `count` bits (at most 32), or nothing when the data ends first.
    std::optional<std::uint32_t> get(unsigned count) {
        if (left() < count) {
            return std::nullopt;
        }
        std::uint32_t v = 0;
        for (unsigned i = 0; i < count; ++i, ++pos_) {
            v = (v << 1) | ((data_[pos_ / 8] >> (7 - pos_ % 8)) & 1);
        }
        return v;
    }
    // Counts ones up to the first zero (which it takes too), at most `most`.
    std::optional<unsigned> ones(unsigned most) {
        unsigned n = 0;
        while (n < most) {
            auto bit = get(1);
            if (!bit) {
                return std::nullopt;
            }
            if (*bit == 0) {
                return n;
            }
            ++n;
        }
        return n;
    }

private:
    std::span<const std::uint8_t> data_;
    std::size_t pos_ = 0;
};

} // namespace

qhr::Result<std::span<const std::uint8_t>>
MppcDecompressor::decompress(std::span<const std::uint8_t> packet, std::uint8_t flags) {
    if (flags & PACKET_FLUSHED) {
        std::memset(history_.get(), 0, MPPC_HISTORY_SIZE);
        offset_ = 0;
    }
    if (!(flags & PACKET_COMPRESSED)) {
        return packet;
    }
    if ((flags & COMPRESSION_TYPE_MASK) != PACKET_COMPR_TYPE_64K) {
        return qhr::failf("compression type {}", flags & COMPRESSION_TYPE_MASK);
    }
    if (flags & PACKET_AT_FRONT) {
        offset_ = 0;
    }
    const std::size_t start = offset_;
    std::uint8_t* h = history_.get();
    BitReader r(packet);
    const auto truncated = [] {
        return qhr::fail("truncated compressed data");
    };
    // Fewer than 8 bits left can only be the last byte's padding.
    while (r.left() >= 8) {
        const unsigned lead = *r.ones(4); // at least 8 bits are there
        if (lead < 2) {
            // 0 + 7 bits, or 10 + 7 bits with the top bit set.
            auto low = r.get(7);
            if (!low) {
                return truncated();
            }
            if (offset_ >= MPPC_HISTORY_SIZE) {
                return qhr::fail("compressed data overflows the history");
            }
            h[offset_++] = static_cast<std::uint8_t>(*low | (lead == 0 ? 0 : 0x80));
            continue;
        }
        std::optional<std::uint32_t> field;
        std::size_t copy_offset = 0;
        if (lead == 2) { // 110
            field = r.get(16);
            copy_offset = 2368;
        } else if (lead == 3) { // 1110
            field = r.get(11);
            copy_offset = 320;
        } else { // 1111, then 0 or 1
            auto fifth = r.get(1);
            if (!fifth) {
                return truncated();
            }
            field = r.get(*fifth ? 6 : 8);
            copy_offset = *fifth ? 0 : 64;
        }
        if (!field) {
            return truncated();
        }
        copy_offset += *field;
        const auto k = r.ones(15);
        if (!k) {
            return truncated();
        }
        std::size_t length = 3;
        if (*k == 15) {
            return qhr::fail("length of match past 65535");
        }
        if (*k > 0) {
            auto low = r.get(*k + 1);
            if (!low) {
                return truncated();
            }
            length = (std::size_t{1} << (*k + 1)) | *low;
        }
        if (copy_offset == 0 || copy_offset > offset_) {
            return qhr::failf("copy offset {} at history offset {}", copy_offset, offset_);
        }
        if (length > MPPC_HISTORY_SIZE - offset_) {
            return qhr::fail("compressed data overflows the history");
        }
        // Byte by byte: a copy may overlap what it makes.
        const std::uint8_t* from = h + offset_ - copy_offset;
        std::uint8_t* to = h + offset_;
        for (std::size_t i = 0; i < length; ++i) {
            to[i] = from[i];
        }
        offset_ += length;
    }
    return std::span<const std::uint8_t>(h + start, offset_ - start);
}

} // namespace rdp::codec
