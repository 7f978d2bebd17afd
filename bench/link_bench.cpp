// Full-screen pictures over a socket pair: encode, write, read and check,
// against moving the same number of bytes through the same socket pair.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include <benchmark/benchmark.h>

#include "link.hpp"

namespace qhr {
namespace {

class FdStream final : public ByteReader, public ByteWriter {
public:
    explicit FdStream(int fd) : fd_(fd) {}
    ~FdStream() override { ::close(fd_); }
    Result<std::size_t> read(std::span<std::uint8_t> buffer) override {
        for (;;) {
            ssize_t n = ::read(fd_, buffer.data(), buffer.size());
            if (n >= 0) {
                return static_cast<std::size_t>(n);
            }
            if (errno != EINTR) {
                return std::unexpected(Error::last_os());
            }
        }
    }
    Result<std::size_t> write(std::span<const std::uint8_t> bytes) override {
        for (;;) {
            ssize_t n = ::write(fd_, bytes.data(), bytes.size());
            if (n >= 0) {
                return static_cast<std::size_t>(n);
            }
            if (errno != EINTR) {
                return std::unexpected(Error::last_os());
            }
        }
    }

private:
    int fd_;
};

struct SocketPair {
    SocketPair() {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
            std::abort();
        }
        writer = std::make_unique<FdStream>(fds[0]);
        reader = std::make_unique<FdStream>(fds[1]);
    }
    std::unique_ptr<FdStream> writer;
    std::unique_ptr<FdStream> reader;
};

constexpr std::uint16_t WIDTH = 1920;
constexpr std::uint16_t HEIGHT = 1080;

Picture full_screen_picture() {
    Picture picture;
    Part part{Rect{0, 0, WIDTH, HEIGHT},
              std::vector<std::uint8_t>(std::size_t{WIDTH} * HEIGHT * 4)};
    for (std::size_t i = 0; i < part.pixels.size(); ++i) {
        part.pixels[i] = static_cast<std::uint8_t>(i * 7);
    }
    picture.parts.push_back(std::move(part));
    return picture;
}

void BM_PictureThroughLink(benchmark::State& state) {
    SocketPair pair;
    const Picture picture = full_screen_picture();
    const auto iterations = state.max_iterations;
    std::thread writer([&] {
        for (benchmark::IterationCount i = 0; i < iterations; ++i) {
            if (!write_all(*pair.writer, encode_frame_message(picture))) {
                std::abort();
            }
        }
    });
    const LinkScreen screen{WIDTH, HEIGHT};
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto m = read_frame_message(*pair.reader, screen);
        if (!m || !*m) {
            std::abort();
        }
        bytes += std::get<Picture>(**m).parts[0].pixels.size();
        benchmark::DoNotOptimize(**m);
    }
    writer.join();
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void BM_RawBytesThroughSocket(benchmark::State& state) {
    SocketPair pair;
    const std::vector<std::uint8_t> message = encode_frame_message(full_screen_picture());
    const auto iterations = state.max_iterations;
    std::thread writer([&] {
        for (benchmark::IterationCount i = 0; i < iterations; ++i) {
            if (!write_all(*pair.writer, message)) {
                std::abort();
            }
        }
    });
    std::vector<std::uint8_t> buffer(message.size());
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto got = read_exact(*pair.reader, buffer);
        if (!got || *got != buffer.size()) {
            std::abort();
        }
        bytes += std::size_t{WIDTH} * HEIGHT * 4;
        benchmark::DoNotOptimize(buffer.data());
    }
    writer.join();
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

BENCHMARK(BM_RawBytesThroughSocket)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PictureThroughLink)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
} // namespace qhr

BENCHMARK_MAIN();
