#include "rdp/codec/planar.hpp"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstring>
#include <memory>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace rdp::codec {

namespace {

// Format header bits. Colour loss (0x07) and chroma subsampling (0x08) stay
// zero: the planes are the exact A, R, G and B bytes.
constexpr std::uint8_t HEADER_COLOR_LOSS = 0x07;
constexpr std::uint8_t HEADER_CHROMA_SUBSAMPLING = 0x08;
constexpr std::uint8_t HEADER_RLE = 0x10;
constexpr std::uint8_t HEADER_NO_ALPHA = 0x20;
constexpr std::uint8_t HEADER_RESERVED = 0xC0;

// Byte offsets of the planes inside a BGRA pixel, in the order the stream
// carries them: alpha (when present), red, green, blue.
constexpr std::size_t PLANE_ORDER[4] = {3, 2, 1, 0};

constexpr std::size_t MAX_RAW = 15;
constexpr std::size_t MIN_RUN = 3;
constexpr std::size_t MAX_SHORT_RUN = 15;
// A segment without raw bytes can say a run of up to 47.
constexpr std::size_t MAX_LONG_RUN = 47;

// Scan lines after the first carry the difference to the scan line before,
// sign in the low bit, so that small changes either way stay small numbers.
inline std::uint8_t delta_code(std::uint8_t current, std::uint8_t previous) {
    const auto d = static_cast<std::int8_t>(static_cast<std::uint8_t>(current - previous));
    return static_cast<std::uint8_t>(static_cast<std::uint8_t>(d << 1) ^
                                     static_cast<std::uint8_t>(d >> 7));
}

inline std::uint8_t delta_decode(std::uint8_t code, std::uint8_t previous) {
    const std::uint8_t magnitude = code >> 1;
    const std::uint8_t delta = (code & 1) ? static_cast<std::uint8_t>(-(magnitude + 1)) : magnitude;
    return static_cast<std::uint8_t>(previous + delta);
}

// Writes segments with no raw bytes for a run of `length` (at least 3).
inline std::uint8_t* write_runs(std::uint8_t* out, std::size_t length) {
    while (length > 0) {
        std::size_t take = std::min(length, MAX_LONG_RUN);
        // Never leave a remainder too short to be a run.
        if (length - take != 0 && length - take < MIN_RUN) {
            take = length - MIN_RUN;
        }
        if (take < 16) {
            *out++ = static_cast<std::uint8_t>(take);
        } else if (take < 32) {
            *out++ = static_cast<std::uint8_t>(1 | (take - 16) << 4);
        } else {
            *out++ = static_cast<std::uint8_t>(2 | (take - 32) << 4);
        }
        length -= take;
    }
    return out;
}

// One segment: `raw_count` (1 to 15) raw bytes, then a run of `run` (0 or at
// least 3) repeats of the last of them. What a segment cannot hold of a run
// of zeros follows in segments without raw values.
inline std::uint8_t* write_segment(std::uint8_t* out, const std::uint8_t* raw,
                                   std::size_t raw_count, std::size_t run) {
    std::size_t here = run;
    if (run > MAX_SHORT_RUN) {
        here = run - MAX_SHORT_RUN >= MIN_RUN ? MAX_SHORT_RUN : run - MIN_RUN;
    }
    *out++ = static_cast<std::uint8_t>(here | raw_count << 4);
    std::memcpy(out, raw, raw_count);
    out += raw_count;
    return here < run ? write_runs(out, run - here) : out;
}

// Where a scan line repeats itself: bit i of `repeats` says v[i] equals the
// value before it (zero before the first), bit i of `runs` that a run of at
// least 3 repeats starts at i. Needs v[-1] readable and zero.
void find_repeats(const std::uint8_t* v, std::size_t n, std::uint64_t* repeats,
                  std::uint64_t* runs) {
    const std::size_t words = (n + 63) / 64;
    // Indexed from here, the value before v[0] needs no index below zero.
    const std::uint8_t* const before_v = v - 1;
    for (std::size_t k = 0; k < words; ++k) {
        std::uint64_t word = 0;
        const std::size_t base = k * 64;
        std::size_t i = 0;
#if defined(__SSE2__)
        for (; i < 64 && base + i + 16 <= n; i += 16) {
            const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v + base + i));
            const __m128i before =
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(before_v + base + i));
            const auto bits =
                static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(here, before)));
            word |= std::uint64_t{bits} << i;
        }
#endif
        for (; i < 64 && base + i < n; ++i) {
            word |= std::uint64_t{v[base + i] == before_v[base + i]} << i;
        }
        repeats[k] = word;
    }
    for (std::size_t k = 0; k < words; ++k) {
        const std::uint64_t next = k + 1 < words ? repeats[k + 1] : 0;
        runs[k] = repeats[k] & (repeats[k] >> 1 | next << 63) & (repeats[k] >> 2 | next << 62);
    }
}

// The first i >= from with bit i set, or n.
inline std::size_t next_bit(const std::uint64_t* bits, std::size_t from, std::size_t n) {
    std::size_t k = from / 64;
    const std::size_t words = (n + 63) / 64;
    if (k >= words) {
        return n;
    }
    std::uint64_t word = bits[k] & (~std::uint64_t{0} << (from % 64));
    while (word == 0) {
        if (++k == words) {
            return n;
        }
        word = bits[k];
    }
    return std::min(n, k * 64 + static_cast<std::size_t>(std::countr_zero(word)));
}

// How many bits from `from` on are set, in a row.
inline std::size_t ones_from(const std::uint64_t* bits, std::size_t from, std::size_t n) {
    std::size_t i = from;
    while (i < n) {
        const std::size_t offset = i % 64;
        const auto ones = static_cast<std::size_t>(std::countr_one(bits[i / 64] >> offset));
        i += ones;
        if (ones < 64 - offset) {
            break;
        }
    }
    return std::min(i, n) - from;
}

// Run-length encodes one scan line of one plane: raw values up to where a
// run of at least 3 repeats of the last value starts, then the run.
//
// A segment without raw values says a run of zeros only, and only after a
// zero: readers differ on whether such a run repeats the value before it or
// zero, and this way both read the same. A run of another value goes with
// raw values, 15 repeats a segment. v[-1] must be readable and zero;
// `repeats` and `runs` hold (n + 63) / 64 words.
std::uint8_t* encode_scan_line(const std::uint8_t* v, std::size_t n, std::uint8_t* out,
                               std::uint64_t* repeats, std::uint64_t* runs) {
    find_repeats(v, n, repeats, runs);
    std::size_t i = 0;      // the first value not written yet
    std::size_t search = 0; // where the next run may start
    while (i < n) {
        std::size_t run_start = next_bit(runs, search, n);
        while (run_start - i > MAX_RAW) {
            out = write_segment(out, v + i, MAX_RAW, 0);
            i += MAX_RAW;
        }
        if (run_start == n) {
            if (i < n) {
                out = write_segment(out, v + i, n - i, 0);
            }
            break;
        }
        std::size_t run = ones_from(repeats, run_start, n);
        if (v[run_start] == 0) {
            out = run_start > i ? write_segment(out, v + i, run_start - i, run)
                                : write_runs(out, run);
            i = search = run_start + run;
            continue;
        }
        if (run_start == i) {
            // The rest of a run a segment could not hold: its first value
            // goes raw, and what is left may be too short to be a run.
            ++run_start;
            --run;
            if (run < MIN_RUN) {
                search = run_start + run;
                continue;
            }
        }
        run = std::min(run, MAX_SHORT_RUN);
        out = write_segment(out, v + i, run_start - i, run);
        i = search = run_start + run;
    }
    return out;
}

// The most a scan line of n values can take: 15 raw bytes a segment.
constexpr std::size_t scan_line_bound(std::size_t n) {
    return n + (n + MAX_RAW - 1) / MAX_RAW;
}

// The fewest bytes a scan line of n values can take: 47 values a segment.
constexpr std::size_t scan_line_floor(std::size_t n) {
    return (n + MAX_LONG_RUN - 1) / MAX_LONG_RUN;
}

bool all_opaque(std::span<const std::uint8_t> pixels, std::size_t stride, std::size_t width,
                std::size_t height) {
    for (std::size_t y = 0; y < height; ++y) {
        const std::uint8_t* row = pixels.data() + y * stride;
        std::size_t x = 0;
        std::uint32_t acc = 0xFF000000;
#if defined(__SSE2__)
        __m128i vacc = _mm_set1_epi32(-1);
        for (; x + 4 <= width; x += 4) {
            vacc =
                _mm_and_si128(vacc, _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 4 * x)));
        }
        alignas(16) std::uint32_t lanes[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(lanes), vacc);
        acc &= lanes[0] & lanes[1] & lanes[2] & lanes[3];
#endif
        std::uint8_t tail = 0xFF;
        for (; x < width; ++x) {
            tail &= row[4 * x + 3];
        }
        if ((acc >> 24) != 0xFF || tail != 0xFF) {
            return false;
        }
    }
    return true;
}

// The codes of one scan line in every plane at once: codes[c][x] for byte c
// of pixel x, the values themselves for the first scan line (no `previous`),
// their differences to `previous` for the others.
void line_codes(const std::uint8_t* current, const std::uint8_t* previous, std::size_t width,
                std::uint8_t* const codes[4]) {
    std::size_t x = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    for (; x + 16 <= width; x += 16) {
        __m128i a[4];
        for (int i = 0; i < 4; ++i) {
            a[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(current + 4 * x + 16 * i));
            if (previous) {
                const __m128i d = _mm_sub_epi8(
                    a[i],
                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(previous + 4 * x + 16 * i)));
                a[i] = _mm_xor_si128(_mm_add_epi8(d, d), _mm_cmpgt_epi8(zero, d));
            }
        }
        // Sixteen 4-byte pixels into four planes of 16 bytes.
        const __m128i t0 = _mm_unpacklo_epi8(a[0], a[1]);
        const __m128i t1 = _mm_unpackhi_epi8(a[0], a[1]);
        const __m128i t2 = _mm_unpacklo_epi8(a[2], a[3]);
        const __m128i t3 = _mm_unpackhi_epi8(a[2], a[3]);
        const __m128i u0 = _mm_unpacklo_epi8(t0, t1);
        const __m128i u1 = _mm_unpackhi_epi8(t0, t1);
        const __m128i u2 = _mm_unpacklo_epi8(t2, t3);
        const __m128i u3 = _mm_unpackhi_epi8(t2, t3);
        const __m128i v0 = _mm_unpacklo_epi8(u0, u1);
        const __m128i v1 = _mm_unpackhi_epi8(u0, u1);
        const __m128i v2 = _mm_unpacklo_epi8(u2, u3);
        const __m128i v3 = _mm_unpackhi_epi8(u2, u3);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(codes[0] + x), _mm_unpacklo_epi64(v0, v2));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(codes[1] + x), _mm_unpackhi_epi64(v0, v2));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(codes[2] + x), _mm_unpacklo_epi64(v1, v3));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(codes[3] + x), _mm_unpackhi_epi64(v1, v3));
    }
#endif
    for (; x < width; ++x) {
        for (int c = 0; c < 4; ++c) {
            codes[c][x] =
                previous ? delta_code(current[4 * x + c], previous[4 * x + c]) : current[4 * x + c];
        }
    }
}

} // namespace

void planar_encode(std::span<const std::uint8_t> pixels, std::size_t stride, std::uint16_t width,
                   std::uint16_t height, std::vector<std::uint8_t>& out) {
    assert(height == 0 ||
           pixels.size() >= (std::size_t{height} - 1) * stride + std::size_t{width} * 4);
    const std::size_t w = width;
    const std::size_t h = height;
    const bool alpha = !all_opaque(pixels, stride, w, h);
    const std::size_t planes = alpha ? 4 : 3;
    const std::size_t* order = alpha ? PLANE_ORDER : PLANE_ORDER + 1;

    // The stream holds the scan lines bottom to top.
    auto row = [&](std::size_t line) {
        return pixels.data() + (h - 1 - line) * stride;
    };

    // Room for the codes of one scan line (each plane's after a zero byte)
    // and for each plane's segments, kept from call to call: a screen's worth
    // is encoded many times a second.
    const std::size_t plane_bound = h * scan_line_bound(w);
    const std::size_t need = 4 * (w + 1) + scan_line_bound(w) + 4 * plane_bound;
    thread_local std::unique_ptr<std::uint8_t[]> scratch;
    thread_local std::size_t scratch_size = 0;
    thread_local std::vector<std::uint64_t> bits;
    if (scratch_size < need) {
        scratch = std::make_unique_for_overwrite<std::uint8_t[]>(need);
        scratch_size = need;
    }
    const std::size_t words = (w + 63) / 64;
    if (bits.size() < 2 * words) {
        bits.resize(2 * words);
    }
    std::uint64_t* const repeats = bits.data();
    std::uint64_t* const runs = bits.data() + words;
    std::uint8_t* codes[4];
    for (std::size_t c = 0; c < 4; ++c) {
        scratch[c * (w + 1)] = 0;
        codes[c] = scratch.get() + c * (w + 1) + 1;
    }
    std::uint8_t* const zero_line = scratch.get() + 4 * (w + 1);
    std::uint8_t* const segments = zero_line + scan_line_bound(w);
    std::uint8_t* ends[4];
    for (std::size_t c = 0; c < 4; ++c) {
        ends[c] = segments + c * plane_bound;
    }

    // Scan lines equal to the one before encode the same way in every plane:
    // all differences zero.
    std::memset(codes[0], 0, w);
    const std::size_t zero_size = static_cast<std::size_t>(
        encode_scan_line(codes[0], w, zero_line, repeats, runs) - zero_line);

    // The stream is stored plane by plane, as they are, when run-length
    // coding would make it longer: stop as soon as it has.
    const std::size_t raw_size = 1 + planes * w * h + 1;
    std::size_t rle_size = 1;
    for (std::size_t line = 0; line < h && rle_size <= raw_size; ++line) {
        const std::uint8_t* previous = line > 0 ? row(line - 1) : nullptr;
        if (previous && std::memcmp(row(line), previous, w * 4) == 0) {
            for (std::size_t k = 0; k < planes; ++k) {
                std::memcpy(ends[order[k]], zero_line, zero_size);
                ends[order[k]] += zero_size;
            }
            rle_size += planes * zero_size;
            continue;
        }
        line_codes(row(line), previous, w, codes);
        for (std::size_t k = 0; k < planes; ++k) {
            const std::size_t c = order[k];
            std::uint8_t* const begin = ends[c];
            ends[c] = encode_scan_line(codes[c], w, begin, repeats, runs);
            rle_size += static_cast<std::size_t>(ends[c] - begin);
        }
    }
    if (rle_size <= raw_size) {
        out.push_back(static_cast<std::uint8_t>(HEADER_RLE | (alpha ? 0 : HEADER_NO_ALPHA)));
        for (std::size_t k = 0; k < planes; ++k) {
            const std::size_t c = order[k];
            out.insert(out.end(), segments + c * plane_bound, ends[c]);
        }
        return;
    }

    // The planes as they are, and a pad byte.
    const std::size_t start = out.size();
    out.resize(start + raw_size);
    std::uint8_t* q = out.data() + start;
    *q++ = alpha ? 0 : HEADER_NO_ALPHA;
    for (std::size_t k = 0; k < planes; ++k) {
        const std::size_t c = order[k];
        for (std::size_t line = 0; line < h; ++line) {
            const std::uint8_t* cur = row(line) + c;
            for (std::size_t x = 0; x < w; ++x) {
                *q++ = cur[4 * x];
            }
        }
    }
    *q = 0;
}

qhr::Result<std::vector<std::uint8_t>> planar_decode(std::span<const std::uint8_t> stream,
                                                     std::uint16_t width, std::uint16_t height) {
    if (stream.empty()) {
        return qhr::fail("the planar bitmap has no format header");
    }
    const std::uint8_t header = stream[0];
    if (header & HEADER_RESERVED) {
        return qhr::failf("the planar format header 0x{:02x} sets reserved bits", header);
    }
    if (header & (HEADER_COLOR_LOSS | HEADER_CHROMA_SUBSAMPLING)) {
        return qhr::failf("the planar format header 0x{:02x} asks for lossy colour planes, which "
                          "this decoder does not read",
                          header);
    }
    const bool rle = header & HEADER_RLE;
    const bool alpha = !(header & HEADER_NO_ALPHA);
    const std::size_t planes = alpha ? 4 : 3;
    const std::size_t* order = alpha ? PLANE_ORDER : PLANE_ORDER + 1;
    const std::size_t w = width;
    const std::size_t h = height;
    const std::span<const std::uint8_t> body = stream.subspan(1);

    // Check the stream can hold the bitmap before making room for it.
    if (!rle) {
        const std::size_t expected = planes * w * h + 1;
        if (body.size() != expected) {
            return qhr::failf("the uncompressed planes of a {}x{} bitmap take {} bytes with their "
                              "pad, not {}",
                              w, h, expected, body.size());
        }
    } else if (body.size() < planes * h * scan_line_floor(w)) {
        return qhr::failf("{} bytes are too few for the run-length planes of a {}x{} bitmap",
                          body.size(), w, h);
    }

    std::vector<std::uint8_t> pixels(w * h * 4, alpha ? 0 : 0xFF);
    if (pixels.empty()) {
        // No scan line to place: the rows below would be offsets from the
        // null pointer of an empty buffer.
        if (rle && !body.empty()) {
            return qhr::failf("the planar bitmap has {} bytes past its planes", body.size());
        }
        return pixels;
    }
    const std::size_t stride = w * 4;
    auto row = [&](std::size_t line) {
        return pixels.data() + (h - 1 - line) * stride;
    };

    if (!rle) {
        const std::uint8_t* q = body.data();
        for (std::size_t k = 0; k < planes; ++k) {
            const std::size_t c = order[k];
            for (std::size_t line = 0; line < h; ++line) {
                std::uint8_t* dst = row(line) + c;
                for (std::size_t x = 0; x < w; ++x) {
                    dst[4 * x] = *q++;
                }
            }
        }
        return pixels;
    }

    std::vector<std::uint8_t> codes(w);
    std::size_t pos = 0;
    for (std::size_t k = 0; k < planes; ++k) {
        const std::size_t c = order[k];
        for (std::size_t line = 0; line < h; ++line) {
            std::size_t x = 0;
            std::uint8_t last = 0;
            while (x < w) {
                if (pos >= body.size()) {
                    return qhr::failf("the planar stream ends inside scan line {} of plane {}",
                                      line, k);
                }
                const std::uint8_t control = body[pos++];
                if (control == 0) {
                    return qhr::failf("an empty run-length segment in scan line {} of plane {}",
                                      line, k);
                }
                std::size_t raw_count = control >> 4;
                std::size_t run = control & 0x0F;
                if (run == 1 || run == 2) {
                    run = 16 * run + raw_count;
                    raw_count = 0;
                }
                if (raw_count + run > w - x) {
                    return qhr::failf("a run-length segment overruns scan line {} of plane {}",
                                      line, k);
                }
                if (raw_count > body.size() - pos) {
                    return qhr::failf("the planar stream ends inside scan line {} of plane {}",
                                      line, k);
                }
                if (raw_count == 0 && last != 0) {
                    return qhr::failf("a segment without raw values runs on from a value "
                                      "other than zero in scan line {} of plane {}",
                                      line, k);
                }
                if (raw_count > 0) {
                    std::memcpy(codes.data() + x, body.data() + pos, raw_count);
                    pos += raw_count;
                    x += raw_count;
                    last = codes[x - 1];
                }
                std::memset(codes.data() + x, last, run);
                x += run;
            }
            std::uint8_t* dst = row(line) + c;
            if (line == 0) {
                for (std::size_t i = 0; i < w; ++i) {
                    dst[4 * i] = codes[i];
                }
            } else {
                const std::uint8_t* below = row(line - 1) + c;
                for (std::size_t i = 0; i < w; ++i) {
                    dst[4 * i] = delta_decode(codes[i], below[4 * i]);
                }
            }
        }
    }
    if (pos != body.size()) {
        return qhr::failf("the planar bitmap has {} bytes past its planes", body.size() - pos);
    }
    return pixels;
}

} // namespace rdp::codec
