// Bitmap updates as a viewer receives them: the codec chosen from its
// capabilities, tiles small enough for each bitmap's 16-bit length, and
// fast-path PDUs (fragmented within the viewer's reassembly size) or
// slow-path ones, bulk compressed when the viewer takes that.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "rdp/api.hpp"
#include "rdp/codec/mppc.hpp"
#include "rdp/pdu.hpp"

namespace rdp {

enum class BitmapCodec { uncompressed, planar };

struct OutputSettings {
    bool fast_path = false;
    BitmapCodec codec = BitmapCodec::uncompressed;
    bool compression_header = true;
    // Bulk compression with the 64 KiB history, of every fast-path update
    // PDU's data (never with slow-path output).
    bool bulk_compression = false;
    // The largest update the viewer reassembles; without fragmentation, one
    // fast-path PDU's worth.
    std::size_t max_update_size = 0;
    DesktopSize desktop;
    std::uint16_t user_id = 0;
};

inline constexpr std::size_t MAX_FAST_PATH_PDU = 0x7FFF;

// `info_flags` are the client info's flags, which say what bulk compression
// the viewer takes.
OutputSettings choose_output(const ClientCapabilities& caps, DesktopSize desktop,
                             std::uint16_t user_id, std::uint32_t server_max_request_size,
                             std::uint32_t info_flags = 0);

struct TileCounts {
    std::size_t planar = 0;
    std::size_t uncompressed = 0;
    std::size_t unchanged = 0; // left out: the viewer already shows them
};

// What one viewer has been sent: a desktop-sized BGRA picture and which of
// its pixels the viewer has been given at all. A new viewer knows nothing.
class ViewerPicture {
public:
    explicit ViewerPicture(DesktopSize desktop);

    // True when the viewer already shows exactly these pixels at (x, y);
    // otherwise records them as sent and returns false. The tile must lie
    // inside the desktop.
    bool shows(std::span<const std::uint8_t> pixels, std::size_t stride, std::size_t x,
               std::size_t y, std::size_t width, std::size_t height);

private:
    bool known(std::size_t x, std::size_t y, std::size_t width, std::size_t height) const;
    void mark_known(std::size_t x, std::size_t y, std::size_t width, std::size_t height);

    std::size_t width_;
    std::size_t words_per_row_;
    std::vector<std::uint8_t> pixels_;
    std::vector<std::uint64_t> known_; // one bit a pixel
};

// Appends the PDUs that carry one update (clipped to the desktop) to `out`.
// A tile that planar does not make smaller goes uncompressed. With `shown`,
// a tile the viewer already shows pixel for pixel is left out. With bulk
// compression in the settings, `bulk` is the connection's compressor: the
// PDUs must then be sent in the order they were made.
Result<void> encode_bitmap_update(const BitmapUpdate& update, const OutputSettings& settings,
                                  Bytes& out, TileCounts* counts = nullptr,
                                  ViewerPicture* shown = nullptr,
                                  codec::MppcCompressor* bulk = nullptr);

} // namespace rdp
