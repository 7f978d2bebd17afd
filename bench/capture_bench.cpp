// One X11 capture step of a full 1920 x 1080 change, against memcpy of the
// frame's bytes; the ratio bounds the Linux frame rate.
#include "windows_capture.hpp"

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "memcpy_baseline.hpp"

#include "linux/xvfb.hpp"

// Last: Xlib's macros clash with the names above.
#include <X11/Xlib.h>

namespace {

using namespace std::chrono_literals;

constexpr int WIDTH = 1920;
constexpr int HEIGHT = 1080;
constexpr std::size_t FRAME_BYTES = std::size_t{WIDTH} * HEIGHT * 4;

void memcpy_frame(benchmark::State& state) {
    qhr::bench::memcpy_baseline(state, FRAME_BYTES);
}

void x11_capture_step_full_change(benchmark::State& state) {
    qhr::test::Xvfb xvfb("1920x1080x24");
    if (!xvfb.ok()) {
        state.SkipWithError("Xvfb did not start");
        return;
    }
    auto capture = qhr::open_capture();
    if (!capture) {
        state.SkipWithError(capture.error().alternate().c_str());
        return;
    }
    (void)qhr::capture_step(*capture, 100ms); // the first frame
    Display* painter = XOpenDisplay(nullptr);
    Window root = DefaultRootWindow(painter);
    GC gc = XCreateGC(painter, root, 0, nullptr);
    unsigned long colour = 0;
    for (auto _ : state) {
        state.PauseTiming();
        colour ^= 0x00FFFFFF;
        XSetForeground(painter, gc, colour);
        XFillRectangle(painter, root, gc, 0, 0, WIDTH, HEIGHT);
        XSync(painter, False);
        state.ResumeTiming();
        auto got = qhr::capture_step(*capture, 1s);
        if (!got || !got->has_value() || (*got)->rects.size() != 1 ||
            (*got)->rects[0] != qhr::Rect{0, 0, WIDTH, HEIGHT}) {
            state.SkipWithError("the step did not deliver the whole screen");
            break;
        }
        benchmark::DoNotOptimize((*got)->pixels.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * FRAME_BYTES));
    XFreeGC(painter, gc);
    XCloseDisplay(painter);
}

BENCHMARK(memcpy_frame)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(x11_capture_step_full_change)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Keeps each benchmark's time per iteration for the closing ratio.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
                times[run.benchmark_name()] = run.GetAdjustedRealTime();
            }
        }
    }
    std::map<std::string, double> times;
};

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto base = reporter.times.find("memcpy_frame/real_time");
    auto step = reporter.times.find("x11_capture_step_full_change/real_time");
    if (base != reporter.times.end() && step != reporter.times.end() && step->second > 0) {
        std::printf("x11 capture step / memcpy of the frame: %.3f (memcpy %.0f us, step %.0f us)\n",
                    base->second / step->second, base->second, step->second);
    }
    benchmark::Shutdown();
    return 0;
}
