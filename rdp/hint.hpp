// What the framing layer needs of the library to cut PDUs out of a byte
// stream: size hints, the size finder and the connection sequence.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace rdp {

using qhr::fail;
using qhr::failf;

using qhr::Error;
using qhr::Result;

struct PduSize {
    // Whether the PDU at the front is the one the caller waits for.
    bool matched = false;
    std::size_t length = 0;
};

class PduHint {
public:
    virtual ~PduHint() = default;
    // Nothing while the buffered bytes cannot tell yet.
    virtual Result<std::optional<PduSize>> find_size(std::span<const std::uint8_t> bytes) const = 0;
    virtual std::string_view name() const = 0;
};

enum class PduKind { slow_path, fast_path };

struct FoundPdu {
    PduKind kind;
    std::size_t length;
};

// The size of the PDU at the front of the buffered bytes: a TPKT-framed
// slow-path PDU or a fast-path PDU. Nothing while too few bytes are there.
Result<std::optional<FoundPdu>> find_pdu_size(std::span<const std::uint8_t> bytes);

// Waits for a slow-path PDU; a fast-path PDU ahead of it is reported as
// unmatched so that the framing layer drops it.
class SlowPathHint final : public PduHint {
public:
    Result<std::optional<PduSize>> find_size(std::span<const std::uint8_t> bytes) const override;
    std::string_view name() const override { return "slow-path PDU"; }
};

// A connection sequence as the framing layer drives it, one PDU at a time.
class Sequence {
public:
    virtual ~Sequence() = default;
    // The hint for the next PDU, or nullptr when the next step takes no input.
    virtual const PduHint* next_pdu_hint() const = 0;
    virtual std::string_view state_name() const = 0;
    // Each step clears nothing: it appends its response to `out` and gives the
    // response's size, if it made one.
    virtual Result<std::optional<std::size_t>> step(std::span<const std::uint8_t> input,
                                                    std::vector<std::uint8_t>& out) = 0;
    virtual Result<std::optional<std::size_t>> step_no_input(std::vector<std::uint8_t>& out) = 0;
};

} // namespace rdp
