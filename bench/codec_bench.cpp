// Planar encoding and bulk compression against memcpy of the same pixels, in
// one run, on a text-and-windows desktop picture and on a photo-like gradient.
//
// The desktop picture is the PPM named by QHR_DESKTOP_PICTURE (make a
// full-screen one with bench/desktop-picture), or else the tests' fixture.

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "memcpy_baseline.hpp"
#include "rdp/bitmap.hpp"
#include "rdp/codec/mppc.hpp"
#include "rdp/codec/planar.hpp"
#include "rdp/codec/uncompressed.hpp"

namespace {

struct Picture {
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    std::vector<std::uint8_t> pixels; // BGRA, rows top to bottom
};

Picture read_ppm(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string magic;
    int width = 0, height = 0, maxval = 0;
    in >> magic >> width >> height >> maxval;
    in.get();
    if (!in || magic != "P6" || maxval != 255) {
        throw std::runtime_error("not a binary 8-bit PPM: " + path);
    }
    std::vector<char> rgb(static_cast<std::size_t>(width) * height * 3);
    in.read(rgb.data(), static_cast<std::streamsize>(rgb.size()));
    if (!in) {
        throw std::runtime_error("short PPM: " + path);
    }
    Picture p{static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height), {}};
    p.pixels.resize(rgb.size() / 3 * 4);
    for (std::size_t i = 0; i < rgb.size() / 3; ++i) {
        p.pixels[i * 4 + 0] = static_cast<std::uint8_t>(rgb[i * 3 + 2]);
        p.pixels[i * 4 + 1] = static_cast<std::uint8_t>(rgb[i * 3 + 1]);
        p.pixels[i * 4 + 2] = static_cast<std::uint8_t>(rgb[i * 3 + 0]);
        p.pixels[i * 4 + 3] = 0xFF;
    }
    return p;
}

const Picture& desktop() {
    static const Picture p = [] {
        const char* path = std::getenv("QHR_DESKTOP_PICTURE");
        return read_ppm(path && *path ? path : QHR_DESKTOP_FIXTURE);
    }();
    return p;
}

// Smooth colour changes in both directions with a little sensor noise.
const Picture& gradient() {
    static const Picture p = [] {
        Picture g{1280, 800, std::vector<std::uint8_t>(1280 * 800 * 4)};
        std::mt19937 random(3);
        for (std::size_t y = 0; y < g.height; ++y) {
            for (std::size_t x = 0; x < g.width; ++x) {
                std::uint8_t* px = g.pixels.data() + (y * g.width + x) * 4;
                const double fx = x / 1280.0, fy = y / 800.0;
                const double v[3] = {
                    200 * fx + 40 * std::sin(fy * 6),
                    60 + 150 * fy * fx,
                    230 - 180 * fy + 20 * std::cos(fx * 9),
                };
                for (int c = 0; c < 3; ++c) {
                    const double noisy = v[c] + static_cast<int>(random() % 5) - 2;
                    px[c] = static_cast<std::uint8_t>(std::clamp(noisy, 0.0, 255.0));
                }
                px[3] = 0xFF;
            }
        }
        return g;
    }();
    return p;
}

// The desktop with the fourth byte zero, as an X screen of depth 24 gives it.
const Picture& desktop_alpha_zero() {
    static const Picture p = [] {
        Picture d = desktop();
        for (std::size_t i = 3; i < d.pixels.size(); i += 4) {
            d.pixels[i] = 0;
        }
        return d;
    }();
    return p;
}

const Picture& picture(std::int64_t which) {
    return which == 0 ? desktop() : which == 1 ? gradient() : desktop_alpha_zero();
}

const char* const NAMES[] = {"desktop ", "gradient ", "desktop, alpha 0, "};

void label(benchmark::State& state, const Picture& p, std::size_t tile, const char* more = "",
           std::size_t tile_h = 0) {
    tile_h = tile_h ? tile_h : tile;
    state.SetLabel(std::string(NAMES[state.range(0)]) + std::to_string(p.width) + "x" +
                   std::to_string(p.height) +
                   (tile ? " in " + std::to_string(tile) + "x" + std::to_string(tile_h) + " tiles"
                         : " whole") +
                   more);
}

void BM_Memcpy(benchmark::State& state) {
    const Picture& p = picture(state.range(0));
    std::vector<std::uint8_t> copy(p.pixels.size());
    for (auto _ : state) {
        std::memcpy(copy.data(), p.pixels.data(), p.pixels.size());
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * p.pixels.size()));
    label(state, p, 0);
}

// Encodes the picture whole (tile 0) or in tiles of tile x tile pixels, the
// way bitmap updates carry a screen.
void BM_PlanarEncode(benchmark::State& state) {
    const Picture& p = picture(state.range(0));
    const std::size_t tile = static_cast<std::size_t>(state.range(1));
    const std::size_t stride = std::size_t{p.width} * 4;
    std::vector<std::uint8_t> out;
    out.reserve(p.pixels.size() * 2);
    std::size_t encoded = 0;
    for (auto _ : state) {
        out.clear();
        if (tile == 0) {
            rdp::codec::planar_encode(p.pixels, stride, p.width, p.height, out);
        } else {
            for (std::size_t y = 0; y < p.height; y += tile) {
                for (std::size_t x = 0; x < p.width; x += tile) {
                    const auto w = static_cast<std::uint16_t>(std::min(tile, p.width - x));
                    const auto h = static_cast<std::uint16_t>(std::min(tile, p.height - y));
                    rdp::codec::planar_encode(std::span(p.pixels).subspan(y * stride + x * 4),
                                              stride, w, h, out);
                }
            }
        }
        encoded = out.size();
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * p.pixels.size()));
    state.counters["ratio"] = static_cast<double>(p.pixels.size()) / static_cast<double>(encoded);
    state.counters["bytes_out"] = static_cast<double>(encoded);
    label(state, p, tile);
}

// The server's tile size: 64 wide, 255 tall.
constexpr std::size_t TILE_W = 64, TILE_H = 255;

// The picture's tiles one after the other, planar (1) or uncompressed (0), as
// bitmap updates carry them.
std::vector<std::uint8_t> tile_stream(const Picture& p, bool planar) {
    const std::size_t stride = std::size_t{p.width} * 4;
    std::vector<std::uint8_t> out;
    for (std::size_t y = 0; y < p.height; y += TILE_H) {
        for (std::size_t x = 0; x < p.width; x += TILE_W) {
            const auto w = static_cast<std::uint16_t>(std::min<std::size_t>(TILE_W, p.width - x));
            const auto h = static_cast<std::uint16_t>(std::min<std::size_t>(TILE_H, p.height - y));
            const auto at = std::span(p.pixels).subspan(y * stride + x * 4);
            if (planar) {
                rdp::codec::planar_encode(at, stride, w, h, out);
            } else {
                rdp::codec::uncompressed_encode(at, stride, w, h, out);
            }
        }
    }
    return out;
}

constexpr std::size_t FRAGMENT = 32000;

// Compresses `stream` in fragments through a new compressor, as a new
// connection sends its first screen; the bytes sent.
std::size_t compress_stream(std::span<const std::uint8_t> stream, std::vector<std::uint8_t>& out) {
    rdp::codec::MppcCompressor mppc;
    out.clear();
    for (std::size_t at = 0; at < stream.size(); at += FRAGMENT) {
        benchmark::DoNotOptimize(
            mppc.compress(stream.subspan(at, std::min(FRAGMENT, stream.size() - at)), out));
    }
    return out.size();
}

// The compressor alone over the tile stream (planar or uncompressed). Bytes
// processed are the compressor's input; the ratio is its input over its
// output, and screen_ratio the picture's pixels over the bytes sent.
void BM_MppcCompress(benchmark::State& state) {
    const Picture& p = picture(state.range(0));
    const bool planar = state.range(1) != 0;
    const auto stream = tile_stream(p, planar);
    std::vector<std::uint8_t> out;
    out.reserve(stream.size() + 4096);
    std::size_t sent = 0;
    for (auto _ : state) {
        sent = compress_stream(stream, out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
    state.counters["ratio"] = static_cast<double>(stream.size()) / static_cast<double>(sent);
    state.counters["screen_ratio"] =
        static_cast<double>(p.pixels.size()) / static_cast<double>(sent);
    state.counters["bytes_out"] = static_cast<double>(sent);
    label(state, p, TILE_W, planar ? ", planar" : ", uncompressed", TILE_H);
}

// What a connection spends on a screen: the tiles encoded, then compressed.
// Bytes processed are the picture's pixels, as for memcpy.
void BM_TilesThenMppc(benchmark::State& state) {
    const Picture& p = picture(state.range(0));
    const bool planar = state.range(1) != 0;
    std::vector<std::uint8_t> out;
    std::size_t sent = 0;
    for (auto _ : state) {
        const auto stream = tile_stream(p, planar);
        sent = compress_stream(stream, out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * p.pixels.size()));
    state.counters["screen_ratio"] =
        static_cast<double>(p.pixels.size()) / static_cast<double>(sent);
    state.counters["bytes_out"] = static_cast<double>(sent);
    label(state, p, TILE_W, planar ? ", planar" : ", uncompressed", TILE_H);
}

// A connection's look at each tile of a whole screen for what its viewer
// already shows: the same screen again (1), or each tile changed in its last
// pixel (0). Bytes processed are the screen's pixels, as for memcpy (3).
void BM_ViewerPictureLook(benchmark::State& state) {
    const bool same = state.range(0) != 0;
    const rdp::DesktopSize desktop{1920, 1080};
    const std::size_t stride = std::size_t{desktop.width} * 4;
    std::vector<std::uint8_t> screen(stride * desktop.height);
    std::mt19937 random(5);
    for (auto& b : screen) {
        b = static_cast<std::uint8_t>(random());
    }
    rdp::ClientCapabilities caps;
    caps.general_extra_flags = rdp::FASTPATH_OUTPUT_SUPPORTED;
    caps.bitmap_compression = true;
    caps.multifragment_max_request_size = 0x3FFFF;
    const auto settings = rdp::choose_output(caps, desktop, 1007, 8388608);
    rdp::ViewerPicture shown(settings);
    auto look = [&] {
        std::size_t unchanged = 0;
        for (std::size_t y = 0; y < desktop.height; y += TILE_H) {
            for (std::size_t x = 0; x < desktop.width; x += TILE_W) {
                const std::size_t w = std::min<std::size_t>(TILE_W, desktop.width - x);
                const std::size_t h = std::min<std::size_t>(TILE_H, desktop.height - y);
                if (!same) {
                    screen[(y + h - 1) * stride + (x + w - 1) * 4] ^= 1;
                }
                unchanged +=
                    shown.shows(std::span(screen).subspan(y * stride + x * 4), stride, x, y, w, h);
            }
        }
        return unchanged;
    };
    look();
    std::size_t unchanged = 0;
    for (auto _ : state) {
        unchanged = look();
        benchmark::DoNotOptimize(unchanged);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * screen.size()));
    state.counters["unchanged_tiles"] = static_cast<double>(unchanged);
    state.SetLabel(same ? "1920x1080, the same again" : "1920x1080, every tile changed");
}

void BM_Memcpy1080p(benchmark::State& state) {
    qhr::bench::memcpy_baseline(state, std::size_t{1920} * 1080 * 4);
}

BENCHMARK(BM_Memcpy)->Arg(0)->Arg(1)->Arg(2);
BENCHMARK(BM_Memcpy1080p);
BENCHMARK(BM_ViewerPictureLook)->Arg(0)->Arg(1);
BENCHMARK(BM_PlanarEncode)->ArgsProduct({{0, 1, 2}, {0, 64}});
BENCHMARK(BM_MppcCompress)->ArgsProduct({{0, 1, 2}, {0, 1}});
BENCHMARK(BM_TilesThenMppc)->ArgsProduct({{0, 1, 2}, {0, 1}});

} // namespace

BENCHMARK_MAIN();
