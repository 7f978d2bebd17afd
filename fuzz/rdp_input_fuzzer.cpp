// The viewer's input: slow-path and fast-path input PDUs and the session's
// PDUs, chosen by the first byte; and events drawn from the input, encoded
// both ways as a viewer would, decoding to the same events.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "rdp/acceptor.hpp"
#include "rdp/pdu.hpp"
#include "rdp_client_pdus.hpp"
#include "support.hpp"

namespace {

using Span = std::span<const std::uint8_t>;
using rdp::Bytes;

std::vector<std::string> described(const std::vector<rdp::InputEvent>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) {
        out.push_back(rdp_test::describe(e));
    }
    return out;
}

// One event of each kind the viewer sends, with the fields from the input.
struct Encoded {
    Bytes fast;              // the fast-path event
    std::uint16_t slow_type; // the slow-path event: type and three fields
    std::uint16_t slow[3];
    std::string expected;
};

Encoded event_of(std::uint8_t kind, std::uint16_t a, std::uint16_t b) {
    const bool up = (a & 1) != 0;
    switch (kind % 6) {
    case 0: {
        const auto code = static_cast<std::uint8_t>(b);
        const bool extended = (a & 2) != 0;
        const std::uint8_t flags = (up ? 0x01 : 0) | (extended ? 0x02 : 0);
        const rdp::KeyboardEvent e = up ? rdp::KeyboardEvent(rdp::KeyReleased{code, extended})
                                        : rdp::KeyboardEvent(rdp::KeyPressed{code, extended});
        return {Bytes{flags, code},
                0x0004,
                {static_cast<std::uint16_t>((up ? 0x8000 : 0) | (extended ? 0x0100 : 0)), code, 0},
                rdp_test::describe(e)};
    }
    case 1: {
        Bytes fast{static_cast<std::uint8_t>(4 << 5 | (up ? 1 : 0))};
        rdp::put_u16le(fast, b);
        const rdp::KeyboardEvent e = up ? rdp::KeyboardEvent(rdp::UnicodeReleased{b})
                                        : rdp::KeyboardEvent(rdp::UnicodePressed{b});
        return {fast,
                0x0005,
                {static_cast<std::uint16_t>(up ? 0x8000 : 0), b, 0},
                rdp_test::describe(e)};
    }
    default: {
        // Pointer events: a move, a left button, a wheel step.
        std::uint16_t flags;
        rdp::MouseEvent e;
        if (kind % 6 == 2) {
            flags = 0x0800;
            e = rdp::MouseMove{a, b};
        } else if (kind % 6 == 3) {
            flags = up ? 0x1000 : 0x9000;
            e = up ? rdp::MouseEvent(rdp::LeftReleased{}) : rdp::MouseEvent(rdp::LeftPressed{});
        } else if (kind % 6 == 4) {
            const int amount = static_cast<int>(b % 512) - 256;
            flags = static_cast<std::uint16_t>(0x0200 | (amount & 0x1FF));
            e = rdp::VerticalScroll{static_cast<std::int16_t>(amount)};
        } else {
            flags = up ? 0x0001 : 0x8001;
            e = up ? rdp::MouseEvent(rdp::Button4Released{})
                   : rdp::MouseEvent(rdp::Button4Pressed{});
        }
        const bool extended = kind % 6 == 5;
        Bytes fast{static_cast<std::uint8_t>((extended ? 2 : 1) << 5)};
        rdp::put_u16le(fast, flags);
        rdp::put_u16le(fast, a);
        rdp::put_u16le(fast, b);
        return {fast,
                static_cast<std::uint16_t>(extended ? 0x8002 : 0x8001),
                {flags, a, b},
                rdp_test::describe(e)};
    }
    }
}

void round_trip(Span data) {
    std::vector<Encoded> events;
    for (std::size_t i = 0; i + 5 <= data.size() && events.size() < 255; i += 5) {
        events.push_back(event_of(data[i],
                                  static_cast<std::uint16_t>(data[i + 1] | data[i + 2] << 8),
                                  static_cast<std::uint16_t>(data[i + 3] | data[i + 4] << 8)));
    }
    std::vector<std::string> expected;
    Bytes fast_events, slow{0, 0, 0, 0};
    rdp::set_u16le(slow, 0, static_cast<std::uint16_t>(events.size()));
    for (const auto& e : events) {
        expected.push_back(e.expected);
        rdp::put_bytes(fast_events, e.fast);
        rdp::put_u32le(slow, 0);
        rdp::put_u16le(slow, e.slow_type);
        for (auto field : e.slow) {
            rdp::put_u16le(slow, field);
        }
    }
    // The count in the header when it fits in four bits, else in a byte of
    // its own; the length in one byte or two.
    Bytes fast;
    const bool counted = !events.empty() && events.size() < 16;
    fast.push_back(static_cast<std::uint8_t>(counted ? events.size() << 2 : 0));
    const std::size_t body = fast_events.size() + (counted ? 0 : 1);
    const std::size_t total = body + 2 < 0x80 ? body + 2 : body + 3;
    if (total < 0x80) {
        fast.push_back(static_cast<std::uint8_t>(total));
    } else {
        rdp::put_u16be(fast, static_cast<std::uint16_t>(0x8000 | total));
    }
    if (!counted) {
        fast.push_back(static_cast<std::uint8_t>(events.size()));
    }
    rdp::put_bytes(fast, fast_events);

    auto from_fast = rdp::decode_fast_path_input(fast);
    QHR_FUZZ_CHECK(from_fast && described(*from_fast) == expected);
    auto from_slow = rdp::decode_slow_path_input(slow);
    QHR_FUZZ_CHECK(from_slow && described(*from_slow) == expected);

    // And the same inside a whole slow-path PDU of the session.
    constexpr std::uint16_t user = 1007;
    auto session = rdp::decode_session_pdu(
        rdp::PduKind::slow_path,
        rdp_test::send_data(user, rdp::IO_CHANNEL_ID,
                            rdp_test::share_data(user, rdp::PDUTYPE2_INPUT, slow)));
    QHR_FUZZ_CHECK(session);
    const auto* input = std::get_if<rdp::SessionInput>(&*session);
    QHR_FUZZ_CHECK(input && described(input->events) == expected);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const Span data(bytes + 1, size - 1);
    switch (bytes[0] % 5) {
    case 0:
        if (auto events = rdp::decode_slow_path_input(data)) {
            // Every event takes 12 bytes after the 4 of the count, and gives
            // at most six (a relative move with five buttons).
            QHR_FUZZ_CHECK(data.size() >= 4 && events->size() <= 6 * ((data.size() - 4) / 12));
        }
        break;
    case 1:
        if (auto events = rdp::decode_fast_path_input(data)) {
            QHR_FUZZ_CHECK(events->size() <= 6 * data.size());
        }
        break;
    case 2:
        (void)rdp::decode_session_pdu(rdp::PduKind::slow_path, data);
        break;
    case 3:
        (void)rdp::decode_session_pdu(rdp::PduKind::fast_path, data);
        break;
    default:
        round_trip(data);
        break;
    }
    return 0;
}
