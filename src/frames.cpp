#include "frames.hpp"

#include <algorithm>
#include <cstring>
#include <span>
#include <utility>

namespace qhr {

namespace {

std::vector<Part> cut(const CapturedFrame& frame, std::span<const Rect> rects) {
    std::vector<Part> parts;
    const std::size_t width = frame.width;
    const std::uint64_t pitch = frame.row_pitch;
    if (frame.width == 0 || frame.height == 0 || pitch < width * 4) {
        return parts;
    }
    // A buffer shorter than the frame says is clipped to the rows it holds.
    const std::size_t rows = static_cast<std::size_t>(
        std::min<std::uint64_t>(frame.height, frame.pixels.size() / pitch));
    parts.reserve(rects.size());
    for (const Rect& r : rects) {
        const std::size_t x = std::min<std::size_t>(r.x, width);
        const std::size_t y = std::min<std::size_t>(r.y, rows);
        const std::size_t w = std::min<std::size_t>(r.width, width - x);
        const std::size_t h = std::min<std::size_t>(r.height, rows - y);
        if (w == 0 || h == 0) {
            continue;
        }
        Part& part = parts.emplace_back();
        part.rect = Rect{static_cast<std::uint16_t>(x), static_cast<std::uint16_t>(y),
                         static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h)};
        const std::size_t row_bytes = w * 4;
        // Appended row by row into reserved room: one pass over the bytes.
        part.pixels.reserve(row_bytes * h);
        const std::uint8_t* from = frame.pixels.data() + y * pitch + x * 4;
        for (std::size_t row = 0; row < h; ++row) {
            part.pixels.insert(part.pixels.end(), from, from + row_bytes);
            from += pitch;
        }
    }
    return parts;
}

} // namespace

std::vector<Part> cut_rects(const CapturedFrame& frame) {
    return cut(frame, frame.rects);
}

std::vector<Part> frame_updates(const CapturedFrame& frame, std::uint16_t width,
                                std::uint16_t height) {
    std::vector<Part> parts = cut_rects(frame);
    if (parts.empty()) {
        return parts;
    }
    std::uint64_t bytes = 0;
    for (const Part& p : parts) {
        bytes += p.pixels.size();
    }
    if (parts.size() > MAX_PARTS || bytes > std::uint64_t{width} * height * 4) {
        parts.clear();
        const Rect whole{0, 0, width, height};
        return cut(frame, std::span(&whole, 1));
    }
    return parts;
}

bool apply_part(FullFrame& full, const Part& part) {
    const std::size_t x = part.rect.x;
    const std::size_t y = part.rect.y;
    const std::size_t w = part.rect.width;
    const std::size_t h = part.rect.height;
    if (w == 0 || h == 0 || x + w > full.width || y + h > full.height ||
        part.pixels.size() != w * h * 4) {
        return false;
    }
    if (full.pixels.empty()) {
        full.pixels.assign(full.width * full.height * 4, 0);
    }
    const std::size_t row_bytes = w * 4;
    const std::size_t pitch = full.width * 4;
    const std::uint8_t* from = part.pixels.data();
    std::uint8_t* to = full.pixels.data() + y * pitch + x * 4;
    for (std::size_t row = 0; row < h; ++row) {
        std::memcpy(to, from, row_bytes);
        from += row_bytes;
        to += pitch;
    }
    return true;
}

std::optional<Part> full_frame_update(const FullFrame& full) {
    if (full.pixels.empty()) {
        return std::nullopt;
    }
    return Part{
        Rect{0, 0, static_cast<std::uint16_t>(full.width), static_cast<std::uint16_t>(full.height)},
        full.pixels};
}

std::optional<rdp::BitmapUpdate> to_bitmap_update(Part&& part) {
    const std::size_t w = part.rect.width;
    const std::size_t h = part.rect.height;
    if (w == 0 || h == 0 || part.pixels.size() != w * h * 4) {
        Part dropped = std::move(part);
        return std::nullopt;
    }
    rdp::BitmapUpdate update;
    update.x = part.rect.x;
    update.y = part.rect.y;
    update.width = part.rect.width;
    update.height = part.rect.height;
    update.format = rdp::PIXEL_FORMAT_BGRA32;
    update.data = std::move(part.pixels);
    update.stride = w * 4;
    return update;
}

} // namespace qhr
