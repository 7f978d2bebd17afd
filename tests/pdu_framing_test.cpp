// The framing layer over a scripted stream: reads come in the chunks the
// script gives, and every write is kept.
#include <gtest/gtest.h>

#include <deque>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "pdu_framing/framing.hpp"
#include "rdp/acceptor.hpp"
#include "rdp/log.hpp"

namespace {

using pdu_framing::IoErrorKind;
using Bytes = std::vector<std::uint8_t>;

struct ScriptedStream {
    std::deque<Bytes> chunks; // an empty chunk, or none left, is the end
    int reads = 0;
    std::vector<Bytes>* writes = nullptr;
    bool fail_writes = false;
    // The buffer's size when each read began: where the read's bytes land.
    std::vector<std::size_t> sizes_at_read = {};

    asio::awaitable<pdu_framing::IoResult<std::size_t>> read_some(Bytes& buffer) {
        ++reads;
        sizes_at_read.push_back(buffer.size());
        if (chunks.empty()) {
            co_return std::size_t{0};
        }
        Bytes chunk = std::move(chunks.front());
        chunks.pop_front();
        buffer.insert(buffer.end(), chunk.begin(), chunk.end());
        co_return chunk.size();
    }
    asio::awaitable<pdu_framing::IoResult<void>> write_all(std::span<const std::uint8_t> bytes) {
        if (fail_writes) {
            co_return pdu_framing::io_fail({IoErrorKind::Other, qhr::Error("broken pipe")});
        }
        writes->emplace_back(bytes.begin(), bytes.end());
        co_return pdu_framing::IoResult<void>{};
    }
};

using Framed = pdu_framing::Framed<ScriptedStream>;

template <class F> auto run(F f) {
    asio::io_context io;
    std::optional<decltype(f().await_resume())> out;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { out = co_await f(); }, asio::detached);
    io.run();
    return std::move(*out);
}

// Answers with a fixed reply, or waits for `needed` bytes.
struct FixedHint final : rdp::PduHint {
    std::size_t needed = 0;
    std::optional<rdp::PduSize> reply;
    rdp::Result<std::optional<rdp::PduSize>>
    find_size(std::span<const std::uint8_t> bytes) const override {
        if (bytes.size() < needed) {
            return std::optional<rdp::PduSize>{};
        }
        return reply;
    }
    std::string_view name() const override { return "fixed"; }
};

// The first byte is the PDU's length; it is the awaited one when its second
// byte is 'A'.
struct LengthByteHint final : rdp::PduHint {
    rdp::Result<std::optional<rdp::PduSize>>
    find_size(std::span<const std::uint8_t> bytes) const override {
        if (bytes.size() < 2) {
            return std::optional<rdp::PduSize>{};
        }
        return std::optional<rdp::PduSize>{rdp::PduSize{bytes[1] == 'A', bytes[0]}};
    }
    std::string_view name() const override { return "length byte"; }
};

struct Events final : rdp::log::Sink {
    std::vector<std::string> seen;
    Events() { rdp::log::set_sink(this); }
    ~Events() override { rdp::log::set_sink(nullptr); }
    void event(std::string_view text, std::span<const rdp::log::Field>) override {
        seen.emplace_back(text);
    }
};

const Bytes TPKT_PDU{0x03, 0x00, 0x00, 0x08, 0x02, 0xF0, 0x80, 0x28};
const Bytes FAST_PATH_PDU{0x04, 0x04, 0x00, 0x1E}; // one key press

TEST(PduFraming, APduArrivingOneByteAtATimeIsGivenWhole) {
    Framed framed(ScriptedStream{});
    for (auto b : TPKT_PDU) {
        framed.stream().chunks.push_back({b});
    }
    auto pdu = run([&] { return framed.read_pdu(); });
    ASSERT_TRUE(pdu);
    EXPECT_EQ(pdu->first, rdp::PduKind::slow_path);
    EXPECT_EQ(pdu->second, TPKT_PDU);
    EXPECT_EQ(framed.stream().reads, 8);
}

TEST(PduFraming, TwoPdusInOneReadComeOneAfterTheOther) {
    Bytes both = TPKT_PDU;
    both.insert(both.end(), FAST_PATH_PDU.begin(), FAST_PATH_PDU.end());
    Framed framed(ScriptedStream{{both}});
    auto first = run([&] { return framed.read_pdu(); });
    auto second = run([&] { return framed.read_pdu(); });
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->second, TPKT_PDU);
    EXPECT_EQ(second->first, rdp::PduKind::fast_path);
    EXPECT_EQ(second->second, FAST_PATH_PDU);
    EXPECT_EQ(framed.stream().reads, 1);
    EXPECT_TRUE(framed.peek().empty());
}

TEST(PduFraming, AnUnmatchedPduAheadOfTheAwaitedOneIsDropped) {
    Events events;
    Framed framed(ScriptedStream{{{3, 'x', 'y', 4, 'A', 'b'}, {'c', 9}}});
    const LengthByteHint hint;
    auto pdu = run([&] { return framed.read_by_hint(hint); });
    ASSERT_TRUE(pdu);
    EXPECT_EQ(*pdu, (Bytes{4, 'A', 'b', 'c'}));
    EXPECT_EQ(framed.peek().size(), 1u); // what follows stays for the next read
    EXPECT_EQ(
        std::count(events.seen.begin(), events.seen.end(), "Received and lost an unexpected PDU"),
        1);
}

TEST(PduFraming, HintEdgeCases) {
    {
        // (not matched, 0) would look at the same bytes forever.
        FixedHint hint;
        hint.reply = rdp::PduSize{false, 0};
        Framed framed(ScriptedStream{{{1, 2, 3}}});
        run([&] { return framed.read(); });
        auto pdu = run([&] { return framed.read_by_hint(hint); });
        ASSERT_FALSE(pdu);
        EXPECT_EQ(pdu.error().kind, IoErrorKind::InvalidData);
        EXPECT_EQ(pdu.error().error.message(),
                  "PduHint reported a zero-length unmatched PDU; cannot make progress");
        EXPECT_EQ(framed.peek().size(), 3u);
    }
    {
        // (matched, 0) is an empty PDU, given without reading.
        FixedHint hint;
        hint.reply = rdp::PduSize{true, 0};
        Framed framed(ScriptedStream{{{1, 2}}});
        auto pdu = run([&] { return framed.read_by_hint(hint); });
        ASSERT_TRUE(pdu);
        EXPECT_TRUE(pdu->empty());
        EXPECT_EQ(framed.stream().reads, 0);
    }
    {
        struct Broken final : rdp::PduHint {
            rdp::Result<std::optional<rdp::PduSize>>
            find_size(std::span<const std::uint8_t>) const override {
                return qhr::fail("garbled");
            }
            std::string_view name() const override { return "broken"; }
        };
        Framed framed(ScriptedStream{});
        const Broken broken;
        auto pdu = run([&] { return framed.read_by_hint(broken); });
        ASSERT_FALSE(pdu);
        EXPECT_EQ(pdu.error().kind, IoErrorKind::Other);
        EXPECT_EQ(pdu.error().error.message(), "garbled");
    }
}

TEST(PduFraming, TheStreamEndingEarlyIsUnexpectedEof) {
    struct Case {
        const char* what;
        std::deque<Bytes> chunks;
    };
    for (auto& c : {Case{"before the first byte", {}}, Case{"inside the header", {{0x03, 0x00}}},
                    Case{"inside the body", {{0x03, 0x00, 0x00, 0x08, 0x02}}}}) {
        SCOPED_TRACE(c.what);
        Framed framed(ScriptedStream{c.chunks});
        auto pdu = run([&] { return framed.read_pdu(); });
        ASSERT_FALSE(pdu);
        EXPECT_EQ(pdu.error().kind, IoErrorKind::UnexpectedEof);
        EXPECT_EQ(pdu.error().error.message(), "not enough bytes");
    }
    Framed framed(ScriptedStream{{{1, 2}}});
    auto exact = run([&] { return framed.read_exact(3); });
    ASSERT_FALSE(exact);
    EXPECT_EQ(exact.error().kind, IoErrorKind::UnexpectedEof);
}

TEST(PduFraming, BytesTheSizeFinderCannotReadEndTheRead) {
    for (const Bytes& bad : {Bytes{0x03, 0x00, 0x00, 0x02}, Bytes{0x01, 0x02}, Bytes{0x00, 0x01}}) {
        Framed framed(ScriptedStream{{bad}});
        auto pdu = run([&] { return framed.read_pdu(); });
        ASSERT_FALSE(pdu);
        EXPECT_EQ(pdu.error().kind, IoErrorKind::Other);
    }
}

// A fast-path length of 2 in the two-byte form, shorter than its 3-byte
// header, found by fuzzing: once cut as a PDU of 2 bytes, its last header
// byte was read as the start of the next PDU, and a hint dropped it unseen.
TEST(PduFraming, AFastPathLengthShorterThanItsHeaderEndsTheRead) {
    const Bytes finding{0x04, 0x80, 0x02};
    Bytes stream = finding;
    stream.insert(stream.end(), TPKT_PDU.begin(), TPKT_PDU.end());
    {
        Framed framed(ScriptedStream{{stream}});
        auto pdu = run([&] { return framed.read_pdu(); });
        ASSERT_FALSE(pdu);
        EXPECT_EQ(pdu.error().kind, IoErrorKind::Other);
        EXPECT_EQ(pdu.error().error.message(), "fast-path length 2 is too short");
    }
    {
        Framed framed(ScriptedStream{{stream}});
        const rdp::SlowPathHint hint;
        auto pdu = run([&] { return framed.read_by_hint(hint); });
        ASSERT_FALSE(pdu);
        EXPECT_EQ(pdu.error().error.message(), "fast-path length 2 is too short");
    }
    // The shortest lengths each form can say are the header alone.
    for (const Bytes& shortest : {Bytes{0x04, 0x02}, Bytes{0x04, 0x80, 0x03}}) {
        Framed framed(ScriptedStream{{shortest}});
        auto pdu = run([&] { return framed.read_pdu(); });
        ASSERT_TRUE(pdu);
        EXPECT_EQ(pdu->second, shortest);
    }
}

// A sequence that waits for one PDU, then answers, then steps without input.
struct TwoSteps final : rdp::Sequence {
    LengthByteHint hint;
    int state = 0;
    bool respond = true;
    const rdp::PduHint* next_pdu_hint() const override { return state == 0 ? &hint : nullptr; }
    std::string_view state_name() const override { return state == 0 ? "waiting" : "answering"; }
    rdp::Result<std::optional<std::size_t>> step(std::span<const std::uint8_t> input,
                                                 Bytes& out) override {
        state = 1;
        if (!respond) {
            return std::optional<std::size_t>{};
        }
        out.assign(input.rbegin(), input.rend());
        return std::optional<std::size_t>{out.size()};
    }
    rdp::Result<std::optional<std::size_t>> step_no_input(Bytes&) override {
        return qhr::fail("done");
    }
};

TEST(PduFraming, SingleSequenceStep) {
    std::vector<Bytes> writes;
    {
        Framed framed(ScriptedStream{{{3, 'A', 'z'}}, 0, &writes});
        TwoSteps seq;
        Bytes out{9, 9, 9};
        auto r = run([&] { return pdu_framing::single_sequence_step(framed, seq, out); });
        ASSERT_TRUE(r);
        EXPECT_EQ(writes, (std::vector<Bytes>{{'z', 'A', 3}}));
        auto last = run([&] { return pdu_framing::single_sequence_step(framed, seq, out); });
        ASSERT_FALSE(last);
        EXPECT_EQ(last.error().message(), "done");
    }
    {
        writes.clear();
        Framed framed(ScriptedStream{{{3, 'A', 'z'}}, 0, &writes});
        TwoSteps seq;
        seq.respond = false;
        Bytes out;
        ASSERT_TRUE(run([&] { return pdu_framing::single_sequence_step(framed, seq, out); }));
        EXPECT_TRUE(writes.empty());
    }
    {
        Framed framed(ScriptedStream{{{3, 'A'}}, 0, &writes});
        TwoSteps seq;
        Bytes out;
        auto r = run([&] { return pdu_framing::single_sequence_step(framed, seq, out); });
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().alternate(), "read frame by hint: not enough bytes");
    }
    {
        Framed framed(ScriptedStream{{{3, 'A', 'z'}}, 0, &writes, true});
        TwoSteps seq;
        Bytes out;
        auto r = run([&] { return pdu_framing::single_sequence_step(framed, seq, out); });
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().alternate(), "write all: broken pipe");
    }
}

TEST(PduFraming, APduLargerThanOneReadIsGivenWhole) {
    Framed framed(ScriptedStream{{{0x03, 0x00, 0x10, 0x00}, Bytes(0x1000 - 4, 0x55)}});
    auto pdu = run([&] { return framed.read_pdu(); });
    ASSERT_TRUE(pdu);
    EXPECT_EQ(pdu->second.size(), 0x1000u);
}

// A slow-path PDU of `length` bytes whose body counts up from `first`.
Bytes tpkt_pdu(std::size_t length, std::uint8_t first = 0) {
    Bytes pdu{0x03, 0x00, static_cast<std::uint8_t>(length >> 8),
              static_cast<std::uint8_t>(length)};
    for (std::size_t i = 4; i < length; ++i) {
        pdu.push_back(static_cast<std::uint8_t>(first + i));
    }
    return pdu;
}

// While the buffer has room for the rest of a PDU, the bytes behind the one
// taken before it stay where they are: the read lands after them.
TEST(PduFraming, BytesBehindATakenPduStayWhereTheyAre) {
    Bytes second = FAST_PATH_PDU;
    second.insert(second.end(), TPKT_PDU.begin(), TPKT_PDU.begin() + 5);
    const Bytes rest(TPKT_PDU.begin() + 5, TPKT_PDU.end());
    // The first PDU leaves the buffer room for a thousand bytes.
    Framed framed(ScriptedStream{{tpkt_pdu(1000), second, rest}});
    for (const Bytes& expected : {tpkt_pdu(1000), FAST_PATH_PDU, TPKT_PDU}) {
        auto pdu = run([&] { return framed.read_pdu(); });
        ASSERT_TRUE(pdu);
        EXPECT_EQ(pdu->second, expected);
    }
    // The last read appended to the fast-path PDU's 4 bytes and the 5 after them.
    EXPECT_EQ(framed.stream().sizes_at_read, (std::vector<std::size_t>{0, 0, 9}));
}

// Reads as a socket does, into the buffer's spare room (4096 bytes more when
// it has none), at most `segment` bytes each.
struct RoomStream {
    Bytes bytes;
    std::size_t segment;
    std::size_t at = 0;
    std::size_t most_capacity = 0;

    asio::awaitable<pdu_framing::IoResult<std::size_t>> read_some(Bytes& buffer) {
        const std::size_t old_size = buffer.size();
        const std::size_t room =
            buffer.capacity() > old_size ? buffer.capacity() - old_size : std::size_t{4096};
        const std::size_t n = std::min({room, segment, bytes.size() - at});
        buffer.insert(buffer.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at),
                      bytes.begin() + static_cast<std::ptrdiff_t>(at + n));
        at += n;
        most_capacity = std::max(most_capacity, buffer.capacity());
        co_return n;
    }
    asio::awaitable<pdu_framing::IoResult<void>> write_all(std::span<const std::uint8_t>) {
        co_return pdu_framing::IoResult<void>{};
    }
};

// When the end has no room left, the untaken bytes go to the front: PDUs that
// each straddle two reads keep the buffer at its first size, and come whole.
TEST(PduFraming, TheBufferIsCompactedWhenItsEndHasNoRoom) {
    Bytes all;
    for (int i = 0; i < 1000; ++i) {
        const Bytes pdu = tpkt_pdu(300, static_cast<std::uint8_t>(i));
        all.insert(all.end(), pdu.begin(), pdu.end());
    }
    pdu_framing::Framed<RoomStream> framed(RoomStream{all, 1000});
    for (int i = 0; i < 1000; ++i) {
        auto pdu = run([&] { return framed.read_pdu(); });
        ASSERT_TRUE(pdu) << i;
        ASSERT_EQ(pdu->second, tpkt_pdu(300, static_cast<std::uint8_t>(i))) << i;
    }
    // The first read's thousand bytes.
    EXPECT_EQ(framed.stream().most_capacity, 1000u);
}

} // namespace
