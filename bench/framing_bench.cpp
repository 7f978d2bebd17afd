// The framing layer taking a viewer's PDUs from memory in the amounts a stream
// gives them, against memcpy of the same bytes. Two mixes: the small fast-path
// input PDUs of a session, and slow-path PDUs of up to 16 KiB, each read in
// TLS records (16 KiB) and in TCP segments (1460 bytes). Besides the speed,
// each case counts the bytes moved inside the receive buffer for each byte
// taken, and the stream's reads for each segment's worth of bytes.
#include <algorithm>
#include <cstring>
#include <random>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <benchmark/benchmark.h>

#include "memcpy_baseline.hpp"
#include "pdu_framing/framing.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t STREAM_BYTES = 4 << 20;

// Reads as the Asio stream does: into the buffer's spare capacity, or 4096
// bytes more when it has none, and no more than one segment at a time. It
// also sees whether the bytes not yet taken were moved since the last read.
struct MemoryStream {
    const Bytes* bytes = nullptr;
    std::size_t segment = 0;
    // Kept by the reader of the PDUs: the bytes taken so far.
    const std::size_t* taken = nullptr;
    std::size_t at = 0;
    std::size_t reads = 0;
    std::size_t moved = 0;
    // Where the stream's byte 0 would lie, had the buffer not moved since
    // the last read.
    std::uintptr_t origin = 0;

    asio::awaitable<pdu_framing::IoResult<std::size_t>> read_some(Bytes& buffer) {
        ++reads;
        const std::size_t held = at - *taken;
        if (held > 0 && address(buffer) + buffer.size() - held != origin + *taken) {
            moved += held;
        }
        const std::size_t old_size = buffer.size();
        std::size_t room = buffer.capacity() - old_size;
        if (room == 0) {
            room = 4096;
        }
        buffer.resize(old_size + room);
        const std::size_t n = std::min({room, segment, bytes->size() - at});
        std::memcpy(buffer.data() + old_size, bytes->data() + at, n);
        origin = address(buffer) + old_size - at;
        at += n;
        buffer.resize(old_size + n);
        co_return n;
    }
    asio::awaitable<pdu_framing::IoResult<void>> write_all(std::span<const std::uint8_t>) {
        co_return pdu_framing::IoResult<void>{};
    }
    static std::uintptr_t address(const Bytes& buffer) {
        return reinterpret_cast<std::uintptr_t>(buffer.data());
    }
};

// Fast-path input PDUs of 6 to 40 bytes: a few key and pointer events each.
Bytes input_pdus() {
    std::mt19937 random(1);
    Bytes out;
    while (out.size() < STREAM_BYTES) {
        const std::size_t length = 6 + random() % 35;
        out.push_back(0x04);
        out.push_back(static_cast<std::uint8_t>(length));
        for (std::size_t i = 2; i < length; ++i) {
            out.push_back(static_cast<std::uint8_t>(random()));
        }
    }
    return out;
}

// Slow-path PDUs (TPKT) of 1000 to 16000 bytes.
Bytes large_pdus() {
    std::mt19937 random(2);
    Bytes out;
    while (out.size() < STREAM_BYTES) {
        const std::size_t length = 1000 + random() % 15001;
        out.insert(out.end(), {0x03, 0x00, static_cast<std::uint8_t>(length >> 8),
                               static_cast<std::uint8_t>(length)});
        for (std::size_t i = 4; i < length; ++i) {
            out.push_back(static_cast<std::uint8_t>(random()));
        }
    }
    return out;
}

const Bytes& pdus(std::int64_t mix) {
    static const Bytes input = input_pdus();
    static const Bytes large = large_pdus();
    return mix == 0 ? input : large;
}

// Every PDU of the stream, taken one by one until its end.
asio::awaitable<void> take_all(pdu_framing::Framed<MemoryStream>& framed, std::size_t& taken) {
    for (;;) {
        auto pdu = co_await framed.read_pdu();
        if (!pdu) {
            co_return;
        }
        taken += pdu->second.size();
    }
}

void BM_Framing(benchmark::State& state) {
    const Bytes& bytes = pdus(state.range(0));
    const auto segment = static_cast<std::size_t>(state.range(1));
    std::size_t reads = 0;
    std::size_t moved = 0;
    for (auto _ : state) {
        std::size_t taken = 0;
        pdu_framing::Framed<MemoryStream> framed(MemoryStream{&bytes, segment, &taken});
        asio::io_context io;
        asio::co_spawn(io, take_all(framed, taken), asio::detached);
        io.run();
        if (taken != bytes.size()) {
            state.SkipWithError("a PDU was lost");
            break;
        }
        benchmark::DoNotOptimize(taken);
        reads = framed.stream().reads;
        moved = framed.stream().moved;
    }
    // Bytes moved inside the buffer for each byte taken.
    state.counters["moved_per_byte"] =
        static_cast<double>(moved) / static_cast<double>(bytes.size());
    // Reads of the stream for each segment the bytes fill at the least.
    state.counters["reads_per_segment"] =
        static_cast<double>(reads) / static_cast<double>((bytes.size() + segment - 1) / segment);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
// Mix 0: input PDUs, mix 1: large PDUs; then the most a read gives.
BENCHMARK(BM_Framing)
    ->ArgNames({"mix", "segment"})
    ->Args({0, 16384})
    ->Args({0, 1460})
    ->Args({1, 16384})
    ->Args({1, 1460})
    ->Unit(benchmark::kMillisecond);

void BM_Memcpy(benchmark::State& state) {
    qhr::bench::memcpy_baseline(state, STREAM_BYTES);
}
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
