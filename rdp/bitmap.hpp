// Bitmap updates as a viewer receives them: the codec chosen from its
// capabilities, tiles small enough for each bitmap's 16-bit length, and
// fast-path PDUs (fragmented within the viewer's reassembly size) or
// slow-path ones.
#pragma once

#include <cstddef>
#include <cstdint>

#include "rdp/api.hpp"
#include "rdp/pdu.hpp"

namespace rdp {

enum class BitmapCodec { uncompressed, planar };

struct OutputSettings {
    bool fast_path = false;
    BitmapCodec codec = BitmapCodec::uncompressed;
    bool compression_header = true;
    // The largest update the viewer reassembles; without fragmentation, one
    // fast-path PDU's worth.
    std::size_t max_update_size = 0;
    DesktopSize desktop;
    std::uint16_t user_id = 0;
};

inline constexpr std::size_t MAX_FAST_PATH_PDU = 0x7FFF;

OutputSettings choose_output(const ClientCapabilities& caps, DesktopSize desktop,
                             std::uint16_t user_id, std::uint32_t server_max_request_size);

struct TileCounts {
    std::size_t planar = 0;
    std::size_t uncompressed = 0;
};

// Appends the PDUs that carry one update (clipped to the desktop) to `out`.
// A tile that planar does not make smaller goes uncompressed.
Result<void> encode_bitmap_update(const BitmapUpdate& update, const OutputSettings& settings,
                                  Bytes& out, TileCounts* counts = nullptr);

} // namespace rdp
