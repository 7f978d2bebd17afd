// The viewer's side of the connection sequence, written out PDU by PDU for
// scripted clients in tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <variant>

#include <fmt/format.h>
#include <vector>

#include "rdp/acceptor.hpp"
#include "rdp/codec/planar.hpp"
#include "rdp/pdu.hpp"
#include "rdp/wire.hpp"

namespace rdp_test {

using rdp::Bytes;

inline Bytes hex(const std::string& text) {
    Bytes out;
    int high = -1;
    for (char c : text) {
        int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (v < 0) {
            continue;
        }
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<std::uint8_t>(high << 4 | v));
            high = -1;
        }
    }
    return out;
}

inline Bytes tpkt(const Bytes& payload) {
    Bytes out{0x03, 0x00, 0, 0};
    rdp::put_bytes(out, payload);
    rdp::set_u16be(out, 2, static_cast<std::uint16_t>(out.size()));
    return out;
}

inline Bytes x224_data(const Bytes& payload) {
    Bytes p{0x02, 0xF0, 0x80};
    rdp::put_bytes(p, payload);
    return tpkt(p);
}

// A connection request with a cookie and, when given, a negotiation request.
inline Bytes connection_request(std::optional<std::uint32_t> protocols) {
    Bytes p{0, 0xE0, 0, 0, 0, 0, 0};
    const std::string cookie = "Cookie: mstshash=tester\r\n";
    p.insert(p.end(), cookie.begin(), cookie.end());
    if (protocols) {
        rdp::put_u8(p, 1);
        rdp::put_u8(p, 0);
        rdp::put_u16le(p, 8);
        rdp::put_u32le(p, *protocols);
    }
    p[0] = static_cast<std::uint8_t>(p.size() - 1);
    return tpkt(p);
}

inline void put_ber_length(Bytes& out, std::size_t n) {
    if (n < 0x80) {
        out.push_back(static_cast<std::uint8_t>(n));
    } else {
        out.push_back(0x82);
        rdp::put_u16be(out, static_cast<std::uint16_t>(n));
    }
}

// The client data blocks: core (with 32-bit colour), security, network.
inline Bytes client_blocks(std::size_t channels = 2, std::uint16_t color_depths = 0x000F) {
    Bytes core;
    rdp::put_u32le(core, 0x00080004);
    rdp::put_u16le(core, 1024);
    rdp::put_u16le(core, 768);
    rdp::put_u16le(core, 0xCA01);
    rdp::put_u16le(core, 0xAA03);
    rdp::put_u32le(core, 0x409);
    rdp::put_u32le(core, 2600);
    rdp::put_zeros(core, 32);
    rdp::put_u32le(core, 4);
    rdp::put_u32le(core, 0);
    rdp::put_u32le(core, 12);
    rdp::put_zeros(core, 64);
    rdp::put_u16le(core, 0xCA01);
    rdp::put_u16le(core, 1);
    rdp::put_u32le(core, 0);
    rdp::put_u16le(core, 24);
    rdp::put_u16le(core, color_depths);
    rdp::put_u16le(core, 0x0001);
    rdp::put_zeros(core, 64);
    rdp::put_u8(core, 0);
    rdp::put_u8(core, 0);
    rdp::put_u32le(core, rdp::PROTOCOL_SSL);
    Bytes out;
    rdp::put_u16le(out, 0xC001);
    rdp::put_u16le(out, static_cast<std::uint16_t>(core.size() + 4));
    rdp::put_bytes(out, core);
    rdp::put_u16le(out, 0xC002);
    rdp::put_u16le(out, 12);
    rdp::put_u32le(out, 0);
    rdp::put_u32le(out, 0);
    rdp::put_u16le(out, 0xC003);
    rdp::put_u16le(out, static_cast<std::uint16_t>(8 + 12 * channels));
    rdp::put_u32le(out, static_cast<std::uint32_t>(channels));
    for (std::size_t i = 0; i < channels; ++i) {
        const char name[8] = {'c', 'h', static_cast<char>('0' + i), 0, 0, 0, 0, 0};
        rdp::put_bytes(out, std::span(reinterpret_cast<const std::uint8_t*>(name), 8));
        rdp::put_u32le(out, 0x80000000);
    }
    return out;
}

// MCS Connect Initial carrying a conference create request with `blocks`.
inline Bytes connect_initial(const Bytes& blocks) {
    Bytes gcc = hex("00 05 00 14 7c 00 01");
    Bytes ccrq = hex("00 08 00 10 00 01 c0 00 44 75 63 61");
    rdp::put_u16be(ccrq, static_cast<std::uint16_t>(0x8000 | blocks.size()));
    rdp::put_bytes(ccrq, blocks);
    rdp::put_u16be(gcc, static_cast<std::uint16_t>(0x8000 | ccrq.size()));
    rdp::put_bytes(gcc, ccrq);
    Bytes body =
        hex("04 01 01 04 01 01 01 01 ff"
            "30 19 02 01 22 02 01 02 02 01 00 02 01 01 02 01 00 02 01 01 02 02 ff ff 02 01 02"
            "30 19 02 01 01 02 01 01 02 01 01 02 01 01 02 01 00 02 01 01 02 02 04 20 02 01 02"
            "30 1c 02 02 ff ff 02 02 fc 17 02 02 ff ff 02 01 01 02 01 00 02 01 01 02 02 ff ff 02 "
            "01 02");
    body.push_back(0x04);
    put_ber_length(body, gcc.size());
    rdp::put_bytes(body, gcc);
    Bytes mcs{0x7F, 0x65};
    put_ber_length(mcs, body.size());
    rdp::put_bytes(mcs, body);
    return x224_data(mcs);
}

inline Bytes erect_domain() {
    return hex("03 00 00 0c 02 f0 80 04 01 00 01 00");
}
inline Bytes attach_user() {
    return hex("03 00 00 08 02 f0 80 28");
}
inline Bytes channel_join(std::uint16_t user, std::uint16_t channel) {
    Bytes p{0x38};
    rdp::put_u16be(p, static_cast<std::uint16_t>(user - rdp::MCS_BASE_CHANNEL));
    rdp::put_u16be(p, channel);
    return x224_data(p);
}

inline Bytes send_data(std::uint16_t user, std::uint16_t channel, const Bytes& data) {
    Bytes p{0x64};
    rdp::put_u16be(p, static_cast<std::uint16_t>(user - rdp::MCS_BASE_CHANNEL));
    rdp::put_u16be(p, channel);
    p.push_back(0x70);
    rdp::put_u16be(p, static_cast<std::uint16_t>(0x8000 | data.size()));
    rdp::put_bytes(p, data);
    return x224_data(p);
}

inline void put_utf16(Bytes& out, const std::u16string& s) {
    for (char16_t c : s) {
        rdp::put_u16le(out, static_cast<std::uint16_t>(c));
    }
}

// The body of a client info PDU, security header included.
inline Bytes client_info(const std::u16string& user, const std::u16string& password,
                         const std::u16string& domain = u"") {
    Bytes d;
    rdp::put_u16le(d, rdp::SEC_INFO_PKT);
    rdp::put_u16le(d, 0);
    rdp::put_u32le(d, 0);
    rdp::put_u32le(d, 0x10 | 0x1 | 0x8); // Unicode, mouse, autologon
    rdp::put_u16le(d, static_cast<std::uint16_t>(domain.size() * 2));
    rdp::put_u16le(d, static_cast<std::uint16_t>(user.size() * 2));
    rdp::put_u16le(d, static_cast<std::uint16_t>(password.size() * 2));
    rdp::put_u16le(d, 0);
    rdp::put_u16le(d, 0);
    for (const auto* s : {&domain, &user, &password}) {
        put_utf16(d, *s);
        rdp::put_u16le(d, 0);
    }
    rdp::put_u16le(d, 0); // shell
    rdp::put_u16le(d, 0); // working directory
    return d;
}

inline Bytes share_control(std::uint16_t type, std::uint16_t source, const Bytes& body) {
    Bytes d;
    rdp::put_u16le(d, static_cast<std::uint16_t>(body.size() + 6));
    rdp::put_u16le(d, static_cast<std::uint16_t>(type | 0x10));
    rdp::put_u16le(d, source);
    rdp::put_bytes(d, body);
    return d;
}

inline Bytes share_data(std::uint16_t source, std::uint8_t type2, const Bytes& payload) {
    Bytes b;
    rdp::put_u32le(b, rdp::SHARE_ID);
    rdp::put_u8(b, 0);
    rdp::put_u8(b, 1);
    rdp::put_u16le(b, static_cast<std::uint16_t>(payload.size() + 4));
    rdp::put_u8(b, type2);
    rdp::put_u8(b, 0);
    rdp::put_u16le(b, 0);
    rdp::put_bytes(b, payload);
    return share_control(rdp::PDUTYPE_DATAPDU, source, b);
}

// Confirm Active with general (fast-path output, no compression header),
// bitmap (compression), input and, when given, multifragment capabilities.
inline Bytes confirm_active(std::uint16_t source,
                            std::optional<std::uint32_t> multifragment = 0xFFFF,
                            std::uint16_t extra_flags = 0x0401) {
    Bytes caps;
    std::uint16_t count = 0;
    auto cap = [&](std::uint16_t type, const Bytes& body) {
        rdp::put_u16le(caps, type);
        rdp::put_u16le(caps, static_cast<std::uint16_t>(body.size() + 4));
        rdp::put_bytes(caps, body);
        ++count;
    };
    Bytes general = hex("01 00 03 00 00 02 00 00 00 00");
    rdp::put_u16le(general, extra_flags);
    rdp::put_zeros(general, 8);
    cap(rdp::CAPSTYPE_GENERAL, general);
    Bytes bitmap = hex("20 00 01 00 01 00 01 00 00 04 00 03 00 00 01 00 01 00 00 08 01 00 00 00");
    cap(rdp::CAPSTYPE_BITMAP, bitmap);
    Bytes input = hex("35 01 00 00");
    rdp::put_zeros(input, 80);
    cap(rdp::CAPSTYPE_INPUT, input);
    if (multifragment) {
        Bytes mf;
        rdp::put_u32le(mf, *multifragment);
        cap(rdp::CAPSETTYPE_MULTIFRAGMENTUPDATE, mf);
    }
    Bytes body;
    rdp::put_u32le(body, rdp::SHARE_ID);
    rdp::put_u16le(body, 0x03EA);
    rdp::put_u16le(body, 6);
    rdp::put_u16le(body, static_cast<std::uint16_t>(caps.size() + 4));
    const std::string name = "MSTSC";
    body.insert(body.end(), name.begin(), name.end());
    body.push_back(0);
    rdp::put_u16le(body, count);
    rdp::put_u16le(body, 0);
    rdp::put_bytes(body, caps);
    return share_control(rdp::PDUTYPE_CONFIRMACTIVEPDU, source, body);
}

inline Bytes synchronize_pdu(std::uint16_t user) {
    return share_data(user, rdp::PDUTYPE2_SYNCHRONIZE, hex("01 00 ea 03"));
}
inline Bytes control_pdu(std::uint16_t user, std::uint16_t action) {
    Bytes p;
    rdp::put_u16le(p, action);
    rdp::put_u16le(p, 0);
    rdp::put_u32le(p, 0);
    return share_data(user, rdp::PDUTYPE2_CONTROL, p);
}
inline Bytes font_list_pdu(std::uint16_t user) {
    return share_data(user, rdp::PDUTYPE2_FONTLIST, hex("00 00 00 00 03 00 32 00"));
}

// The user data of a server Send Data Indication, read as a strict decoder
// reads its PER length: one byte below 128, two bytes (10 and 14 bits) from
// 128 to 16383, and the fragmented form (11 in the top bits) refused; the
// length must cover the rest of the PDU exactly.
inline rdp::Result<std::span<const std::uint8_t>>
strict_send_data_indication(std::span<const std::uint8_t> pdu) {
    auto payload = QHR_TRY(rdp::decode_x224_data(pdu));
    rdp::Cursor c(payload);
    if (QHR_TRY(c.u8()) != 0x68) {
        return rdp::fail("not a send data indication");
    }
    QHR_TRY(c.skip(5)); // initiator, channel, priority and segmentation
    const std::uint8_t first = QHR_TRY(c.u8());
    std::size_t length = first;
    if (first & 0x80) {
        if ((first & 0xC0) != 0x80) {
            return rdp::failf("a fragmented PER length ({:#04x})", first);
        }
        length = (std::size_t{first & 0x3Fu} << 8) | QHR_TRY(c.u8());
        if (length < 0x80) {
            return rdp::failf("the length {} in the two-byte form", length);
        }
    }
    if (length != c.remaining()) {
        return rdp::failf("a length of {} over {} bytes", length, c.remaining());
    }
    return c.rest();
}

// The slow-path PDUs one after another in `bytes`, cut by their TPKT lengths.
inline std::vector<std::span<const std::uint8_t>>
slow_path_pdus(std::span<const std::uint8_t> bytes) {
    std::vector<std::span<const std::uint8_t>> out;
    while (bytes.size() >= 4 && bytes[0] == 0x03) {
        const std::size_t length = std::min<std::size_t>((bytes[2] << 8) | bytes[3], bytes.size());
        if (length < 4) {
            break;
        }
        out.push_back(bytes.first(length));
        bytes = bytes.subspan(length);
    }
    if (!bytes.empty()) {
        out.push_back(bytes); // what is left, for the reader to refuse
    }
    return out;
}

// What a server data PDU on the I/O channel is, in a word or two: its share
// data type, and the action of a control PDU ("control 4").
inline std::string server_data_pdu(std::span<const std::uint8_t> pdu) {
    auto data = strict_send_data_indication(pdu);
    if (!data) {
        return data.error().alternate();
    }
    auto sc = rdp::decode_share_control(*data);
    if (!sc || sc->pdu_type != rdp::PDUTYPE_DATAPDU) {
        return "not a data PDU";
    }
    auto sd = rdp::decode_share_data(sc->body);
    if (!sd) {
        return sd.error().alternate();
    }
    switch (sd->pdu_type2) {
    case rdp::PDUTYPE2_SYNCHRONIZE:
        return "synchronize";
    case rdp::PDUTYPE2_CONTROL:
        return sd->payload.size() < 2
                   ? "short control"
                   : fmt::format("control {}", sd->payload[0] | sd->payload[1] << 8);
    case rdp::PDUTYPE2_FONTMAP:
        return "font map";
    default:
        return fmt::format("data PDU {}", sd->pdu_type2);
    }
}

// Each PDU in `bytes` as server_data_pdu names it.
inline std::vector<std::string> server_data_pdus(std::span<const std::uint8_t> bytes) {
    std::vector<std::string> out;
    for (auto pdu : slow_path_pdus(bytes)) {
        out.push_back(server_data_pdu(pdu));
    }
    return out;
}

struct PaintedRect {
    std::uint16_t left, top, width, height;
    bool planar;
    bool compression_header; // a planar bitmap's, when it has one
};

// Paints each rectangle of a bitmap update (TS_UPDATE_BITMAP_DATA) onto
// `canvas`, BGRA rows `desktop_width` pixels wide, as a viewer does.
inline rdp::Result<std::vector<PaintedRect>>
paint_bitmap_update(std::span<const std::uint8_t> update, std::size_t desktop_width,
                    std::vector<std::uint8_t>& canvas) {
    rdp::Cursor u(update);
    if (QHR_TRY(u.u16le()) != 1) {
        return rdp::fail("not a bitmap update");
    }
    std::vector<PaintedRect> rects;
    const auto count = QHR_TRY(u.u16le());
    for (std::uint16_t i = 0; i < count; ++i) {
        PaintedRect r{};
        r.left = QHR_TRY(u.u16le());
        r.top = QHR_TRY(u.u16le());
        const auto right = QHR_TRY(u.u16le()), bottom = QHR_TRY(u.u16le());
        r.width = QHR_TRY(u.u16le());
        r.height = QHR_TRY(u.u16le());
        const auto bpp = QHR_TRY(u.u16le()), flags = QHR_TRY(u.u16le());
        auto data = QHR_TRY(u.bytes(QHR_TRY(u.u16le())));
        if (bpp != 32 || right != r.left + r.width - 1 || bottom != r.top + r.height - 1 ||
            (r.top + r.height) * desktop_width * 4 > canvas.size() ||
            r.left + r.width > desktop_width) {
            return rdp::failf("a bitmap of {}x{} at {},{} to {},{} in {} bits", r.width, r.height,
                              r.left, r.top, right, bottom, bpp);
        }
        std::vector<std::uint8_t> pixels;
        const std::size_t row = std::size_t{r.width} * 4;
        r.planar = (flags & 0x0001) != 0;
        if (r.planar) {
            r.compression_header = (flags & 0x0400) == 0;
            pixels = QHR_TRY(rdp::codec::planar_decode(data.subspan(r.compression_header ? 8 : 0),
                                                       r.width, r.height));
        } else {
            if (data.size() != row * r.height) {
                return rdp::failf("an uncompressed bitmap of {} bytes", data.size());
            }
            for (std::size_t y = r.height; y-- > 0;) { // bottom-up
                pixels.insert(pixels.end(), data.begin() + y * row, data.begin() + (y + 1) * row);
            }
        }
        for (std::size_t y = 0; y < r.height; ++y) {
            std::memcpy(&canvas[((r.top + y) * desktop_width + r.left) * 4], &pixels[y * row], row);
        }
        rects.push_back(r);
    }
    if (u.remaining() != 0) {
        return rdp::fail("bytes after the bitmap update");
    }
    return rects;
}

inline std::string describe(const rdp::InputEvent& e) {
    struct V {
        std::string operator()(const rdp::KeyPressed& k) {
            return fmt::format("key down {:#x}{}", k.code, k.extended ? " ext" : "");
        }
        std::string operator()(const rdp::KeyReleased& k) {
            return fmt::format("key up {:#x}{}", k.code, k.extended ? " ext" : "");
        }
        std::string operator()(const rdp::UnicodePressed& k) {
            return fmt::format("unicode down {:#x}", k.unit);
        }
        std::string operator()(const rdp::UnicodeReleased& k) {
            return fmt::format("unicode up {:#x}", k.unit);
        }
        std::string operator()(const rdp::Synchronize& k) {
            return fmt::format("sync {:#x}", k.lock_flags);
        }
        std::string operator()(const rdp::MouseMove& m) {
            return fmt::format("move {} {}", m.x, m.y);
        }
        std::string operator()(const rdp::RightPressed&) { return "right down"; }
        std::string operator()(const rdp::RightReleased&) { return "right up"; }
        std::string operator()(const rdp::LeftPressed&) { return "left down"; }
        std::string operator()(const rdp::LeftReleased&) { return "left up"; }
        std::string operator()(const rdp::MiddlePressed&) { return "middle down"; }
        std::string operator()(const rdp::MiddleReleased&) { return "middle up"; }
        std::string operator()(const rdp::Button4Pressed&) { return "x1 down"; }
        std::string operator()(const rdp::Button4Released&) { return "x1 up"; }
        std::string operator()(const rdp::Button5Pressed&) { return "x2 down"; }
        std::string operator()(const rdp::Button5Released&) { return "x2 up"; }
        std::string operator()(const rdp::VerticalScroll& s) {
            return fmt::format("wheel {}", s.amount);
        }
        std::string operator()(const rdp::Scroll& s) {
            return fmt::format("wheels {} {}", s.horizontal, s.vertical);
        }
        std::string operator()(const rdp::RelativeMove& m) {
            return fmt::format("relative {} {}", m.dx, m.dy);
        }
    };
    return std::visit([](const auto& inner) { return std::visit(V{}, inner); }, e);
}

} // namespace rdp_test
