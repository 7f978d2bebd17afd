// Cutting a full-screen change out of a captured frame and pasting it into the
// full frame, against memcpy of the same bytes.
#include <cstring>

#include <benchmark/benchmark.h>

#include "memcpy_baseline.hpp"

#include "frames.hpp"

namespace qhr {
namespace {

constexpr std::uint16_t WIDTH = 1920;
constexpr std::uint16_t HEIGHT = 1080;
constexpr std::size_t FRAME_BYTES = std::size_t{WIDTH} * HEIGHT * 4;

CapturedFrame full_change() {
    CapturedFrame frame;
    frame.width = WIDTH;
    frame.height = HEIGHT;
    // Captures pad their rows; 64 bytes is a common alignment.
    frame.row_pitch = std::uint64_t{WIDTH} * 4 + 64;
    frame.pixels = FramePixels(std::vector<std::uint8_t>(frame.row_pitch * HEIGHT, 0x5A));
    frame.rects.push_back(Rect{0, 0, WIDTH, HEIGHT});
    return frame;
}

void BM_Memcpy(benchmark::State& state) {
    qhr::bench::memcpy_baseline(state, FRAME_BYTES);
}

void BM_CutRects(benchmark::State& state) {
    const CapturedFrame frame = full_change();
    for (auto _ : state) {
        std::vector<Part> parts = cut_rects(frame);
        benchmark::DoNotOptimize(parts.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * FRAME_BYTES));
}

void BM_ApplyPart(benchmark::State& state) {
    const std::vector<Part> parts = cut_rects(full_change());
    FullFrame full{{}, WIDTH, HEIGHT};
    for (auto _ : state) {
        for (const Part& part : parts) {
            if (!apply_part(full, part)) {
                std::abort();
            }
        }
        benchmark::DoNotOptimize(full.pixels.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * FRAME_BYTES));
}

BENCHMARK(BM_Memcpy)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CutRects)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ApplyPart)->Unit(benchmark::kMicrosecond);

} // namespace
} // namespace qhr

BENCHMARK_MAIN();
