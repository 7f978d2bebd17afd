// Bitmap updates as a viewer receives them: the codec chosen from its
// capabilities, tiles small enough for each bitmap's 16-bit length, and
// fast-path PDUs (fragmented within the viewer's reassembly size) or
// slow-path ones, bulk compressed when the viewer takes that.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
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

// What one viewer has been sent, kept small. The latest updates are kept
// whole while they fit in a sixteenth of the desktop's bytes, and a tile is
// compared with them pixel for pixel wherever it starts: a change is often
// reported again soon after it was sent, cut another way. Beyond them, the
// desktop is cut into cells of the tile size, and each cell holds the
// rectangles of the last tiles sent into it with a keyed 128-bit hash of each
// rectangle's pixels, not the pixels themselves: the key is random for each
// picture and never leaves it, so different pixels pass for those the viewer
// shows with a chance of at most 2^-116 at each look, whatever the screen
// shows. A new viewer knows nothing.
class ViewerPicture {
public:
    // Cells of the tiles that encode_bitmap_update cuts with `settings`.
    explicit ViewerPicture(const OutputSettings& settings);
    ViewerPicture(ViewerPicture&&) noexcept;
    ViewerPicture& operator=(ViewerPicture&&) noexcept;
    ~ViewerPicture();

    // True when the viewer already shows exactly these pixels at (x, y);
    // otherwise records them as sent and returns false. Pixels outside the
    // desktop are not looked at.
    bool shows(std::span<const std::uint8_t> pixels, std::size_t stride, std::size_t x,
               std::size_t y, std::size_t width, std::size_t height);
    // Takes an update that has just been encoded with this picture: its pixels
    // are what the viewer shows there now.
    void sent(BitmapUpdate&& update);

private:
    class Hasher;
    struct Piece;
    struct Cell;
    struct Recent;

    bool recently_sent(std::span<const std::uint8_t> pixels, std::size_t stride, std::size_t x,
                       std::size_t y, std::size_t width, std::size_t height) const;

    std::size_t desktop_width_ = 0;
    std::size_t desktop_height_ = 0;
    std::size_t cell_width_ = 0;
    std::size_t cell_height_ = 0;
    std::size_t columns_ = 0;
    std::vector<Cell> cells_;
    // None when no key could be made: then the cells take nothing as shown.
    std::unique_ptr<Hasher> hasher_;
    // The latest first.
    std::deque<Recent> recent_;
    std::size_t recent_bytes_ = 0;
    std::size_t recent_budget_ = 0;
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

// The rows of one band: a row of tiles.
Result<std::size_t> bitmap_band_rows(const OutputSettings& settings);
// The same for `rows` rows of the update from `first_row` (a multiple of
// bitmap_band_rows), cut into the same tiles as the whole: a large update's
// PDUs can be sent a band at a time instead of all held at once.
Result<void> encode_bitmap_band(const BitmapUpdate& update, std::size_t first_row, std::size_t rows,
                                const OutputSettings& settings, Bytes& out,
                                TileCounts* counts = nullptr, ViewerPicture* shown = nullptr,
                                codec::MppcCompressor* bulk = nullptr);

} // namespace rdp
