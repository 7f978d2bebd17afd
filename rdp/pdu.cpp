#include "rdp/pdu.hpp"

#include <algorithm>
#include <cstring>

namespace rdp {

namespace {

Result<std::span<const std::uint8_t>> tpkt_payload(std::span<const std::uint8_t> pdu) {
    Cursor c(pdu);
    const auto version = QHR_TRY(c.u8());
    QHR_TRY(c.u8());
    const auto length = QHR_TRY(c.u16be());
    if (version != 3) {
        return fail("not a TPKT header");
    }
    if (length != pdu.size()) {
        return failf("the TPKT length {} does not match the PDU's {} bytes", length, pdu.size());
    }
    return c.rest();
}

void put_tpkt_header(Bytes& out) {
    put_u8(out, 3);
    put_u8(out, 0);
    put_u16be(out, 0);
}

// PER length determinant as the MCS and GCC PDUs use it: one byte below 128,
// else two bytes, the bits 10 and then 14 bits of length.
Result<void> put_per_length(Bytes& out, std::size_t length) {
    if (length > MAX_PER_LENGTH) {
        return failf("a PER length of {} does not fit its two-byte form", length);
    }
    if (length < 0x80) {
        put_u8(out, static_cast<std::uint8_t>(length));
    } else {
        put_u16be(out, static_cast<std::uint16_t>(0x8000 | length));
    }
    return {};
}

// The first byte 11xxxxxx starts a fragment of a longer value, which no
// viewer's PDU needs: refused. A short length in the two-byte form is taken,
// though the one-byte form is the rule below 128: it says the same length
// and refusing it would protect nothing.
Result<std::size_t> per_length(Cursor& c) {
    const std::uint8_t first = QHR_TRY(c.u8());
    if ((first & 0x80) == 0) {
        return first;
    }
    if ((first & 0x40) != 0) {
        return fail("fragmented PER length");
    }
    const std::uint8_t second = QHR_TRY(c.u8());
    return (static_cast<std::size_t>(first & 0x3F) << 8) | second;
}

// BER: a tag, a definite length, and the contents, which must be present.
Result<std::span<const std::uint8_t>> ber_element(Cursor& c, std::span<const std::uint8_t> tag) {
    auto got = QHR_TRY(c.bytes(tag.size()));
    if (!std::equal(got.begin(), got.end(), tag.begin())) {
        return fail("unexpected BER tag");
    }
    const std::uint8_t first = QHR_TRY(c.u8());
    std::size_t length = first;
    if (first & 0x80) {
        const std::size_t count = first & 0x7F;
        if (count == 0 || count > 2) {
            return fail("unsupported BER length");
        }
        length = 0;
        for (std::size_t i = 0; i < count; ++i) {
            length = (length << 8) | QHR_TRY(c.u8());
        }
    }
    return c.bytes(length);
}

Result<std::uint32_t> ber_integer(Cursor& c) {
    static constexpr std::uint8_t tag[] = {0x02};
    auto body = QHR_TRY(ber_element(c, tag));
    if (body.empty() || body.size() > 4) {
        return fail("BER integer out of range");
    }
    std::uint32_t v = 0;
    for (auto b : body) {
        v = (v << 8) | b;
    }
    return v;
}

Result<DomainParameters> ber_domain_parameters(Cursor& outer) {
    static constexpr std::uint8_t tag[] = {0x30};
    Cursor c(QHR_TRY(ber_element(outer, tag)));
    DomainParameters p;
    p.max_channel_ids = QHR_TRY(ber_integer(c));
    p.max_user_ids = QHR_TRY(ber_integer(c));
    p.max_token_ids = QHR_TRY(ber_integer(c));
    p.num_priorities = QHR_TRY(ber_integer(c));
    p.min_throughput = QHR_TRY(ber_integer(c));
    p.max_height = QHR_TRY(ber_integer(c));
    p.max_mcs_pdu_size = QHR_TRY(ber_integer(c));
    p.protocol_version = QHR_TRY(ber_integer(c));
    return p;
}

void put_ber_length(Bytes& out, std::size_t length) {
    if (length < 0x80) {
        put_u8(out, static_cast<std::uint8_t>(length));
    } else if (length < 0x100) {
        put_u8(out, 0x81);
        put_u8(out, static_cast<std::uint8_t>(length));
    } else {
        put_u8(out, 0x82);
        put_u16be(out, static_cast<std::uint16_t>(length));
    }
}

void put_ber_integer(Bytes& out, std::uint32_t v) {
    Bytes body;
    do {
        body.insert(body.begin(), static_cast<std::uint8_t>(v));
        v >>= 8;
    } while (v != 0);
    if (body.front() & 0x80) {
        body.insert(body.begin(), 0);
    }
    put_u8(out, 0x02);
    put_ber_length(out, body.size());
    put_bytes(out, body);
}

// The object identifier of T.124 (0.0.20.124.0.1) as a key of ConnectData.
constexpr std::uint8_t T124_KEY[] = {0x00, 0x05, 0x00, 0x14, 0x7C, 0x00, 0x01};
// ConferenceCreateRequest with the conference name "1" and the H.221 key
// "Duca": what every client sends ahead of its data blocks.
constexpr std::uint8_t CREATE_REQUEST_HEAD[] = {0x00, 0x08, 0x00, 0x10, 0x00, 0x01,
                                                0xC0, 0x00, 'D',  'u',  'c',  'a'};
// ConferenceCreateResponse: node id 31219, tag 1, result success, and the
// server's H.221 key "McDn".
constexpr std::uint8_t CREATE_RESPONSE_HEAD[] = {0x14, 0x76, 0x0A, 0x01, 0x01, 0x00, 0x01,
                                                 0xC0, 0x00, 'M',  'c',  'D',  'n'};

std::string utf16_to_utf8(std::span<const std::uint8_t> bytes) {
    std::string out;
    const std::size_t units = bytes.size() / 2;
    auto unit = [&](std::size_t i) {
        return static_cast<std::uint32_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    };
    for (std::size_t i = 0; i < units; ++i) {
        std::uint32_t cp = unit(i);
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < units && unit(i + 1) >= 0xDC00 &&
            unit(i + 1) <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (unit(i + 1) - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = 0xFFFD;
        }
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

} // namespace

// ---- negotiation ---------------------------------------------------------------

Result<ConnectionRequest> decode_connection_request(std::span<const std::uint8_t> pdu) {
    Cursor c(QHR_TRY(tpkt_payload(pdu)));
    const std::uint8_t li = QHR_TRY(c.u8());
    if (li + 1u != c.remaining() + 1u || li < 6) {
        return fail("the X.224 length indicator does not match the PDU");
    }
    const std::uint8_t code = QHR_TRY(c.u8());
    if ((code & 0xF0) != 0xE0) {
        return fail("not an X.224 connection request");
    }
    QHR_TRY(c.skip(4)); // destination and source references
    const std::uint8_t klass = QHR_TRY(c.u8());
    if ((klass & 0xF0) != 0) {
        return fail("not an X.224 class 0 connection request");
    }
    ConnectionRequest request;
    auto rest = c.rest();
    // A routing token or cookie, ended by CR LF, comes first when present.
    if (!rest.empty() && rest[0] != 0x01) {
        std::size_t i = 0;
        while (i + 1 < rest.size() && !(rest[i] == 0x0D && rest[i + 1] == 0x0A)) {
            ++i;
        }
        if (i + 1 >= rest.size()) {
            return fail("the connection request's cookie has no end");
        }
        QHR_TRY(c.skip(i + 2));
    }
    if (c.remaining() >= 8 && c.rest()[0] == 0x01) {
        QHR_TRY(c.u8());
        request.negotiation_flags = QHR_TRY(c.u8());
        const auto length = QHR_TRY(c.u16le());
        if (length != 8) {
            return fail("bad negotiation request length");
        }
        request.requested_protocols = QHR_TRY(c.u32le());
    }
    return request;
}

namespace {
void put_connection_confirm(Bytes& out, std::uint8_t type, std::uint8_t flags,
                            std::uint32_t value) {
    const std::size_t start = out.size();
    put_tpkt_header(out);
    put_u8(out, 14);   // length indicator
    put_u8(out, 0xD0); // connection confirm
    put_u16be(out, 0); // destination reference
    put_u16be(out, 0x1234);
    put_u8(out, 0); // class 0
    put_u8(out, type);
    put_u8(out, flags);
    put_u16le(out, 8);
    put_u32le(out, value);
    set_u16be(out, start + 2, static_cast<std::uint16_t>(out.size() - start));
}
} // namespace

void encode_connection_confirm(Bytes& out, std::uint32_t selected_protocol) {
    put_connection_confirm(out, 0x02, 0x00, selected_protocol);
}

void encode_negotiation_failure(Bytes& out, std::uint32_t failure_code) {
    put_connection_confirm(out, 0x03, 0x00, failure_code);
}

Result<std::span<const std::uint8_t>> decode_x224_data(std::span<const std::uint8_t> pdu) {
    Cursor c(QHR_TRY(tpkt_payload(pdu)));
    const auto li = QHR_TRY(c.u8());
    const auto code = QHR_TRY(c.u8());
    const auto eot = QHR_TRY(c.u8());
    if (li != 2 || code != 0xF0 || (eot & 0x80) == 0) {
        return fail("not an X.224 data TPDU");
    }
    return c.rest();
}

std::size_t begin_x224_data(Bytes& out) {
    const std::size_t start = out.size();
    put_tpkt_header(out);
    put_u8(out, 2);
    put_u8(out, 0xF0);
    put_u8(out, 0x80);
    return start;
}

void finish_x224_data(Bytes& out, std::size_t start) {
    set_u16be(out, start + 2, static_cast<std::uint16_t>(out.size() - start));
}

// ---- MCS connect and GCC --------------------------------------------------------

Result<ConnectInitial> decode_connect_initial(std::span<const std::uint8_t> payload) {
    static constexpr std::uint8_t app101[] = {0x7F, 0x65};
    static constexpr std::uint8_t octets[] = {0x04};
    static constexpr std::uint8_t boolean[] = {0x01};
    Cursor outer(payload);
    Cursor c(QHR_TRY(ber_element(outer, app101)));
    if (outer.remaining() != 0) {
        return fail("bytes after the connect initial");
    }
    ConnectInitial ci;
    QHR_TRY(ber_element(c, octets)); // calling domain selector
    QHR_TRY(ber_element(c, octets)); // called domain selector
    auto upward = QHR_TRY(ber_element(c, boolean));
    ci.upward_flag = upward.size() == 1 && upward[0] != 0;
    ci.target = QHR_TRY(ber_domain_parameters(c));
    ci.minimum = QHR_TRY(ber_domain_parameters(c));
    ci.maximum = QHR_TRY(ber_domain_parameters(c));
    ci.user_data = QHR_TRY(ber_element(c, octets));
    return ci;
}

Result<std::span<const std::uint8_t>>
decode_conference_create_request(std::span<const std::uint8_t> user_data) {
    Cursor c(user_data);
    auto key = QHR_TRY(c.bytes(sizeof T124_KEY));
    if (!std::equal(key.begin(), key.end(), std::begin(T124_KEY))) {
        return fail("not a T.124 conference request");
    }
    const std::size_t length = QHR_TRY(per_length(c));
    if (length != c.remaining()) {
        return fail("the conference request's length does not match its bytes");
    }
    auto head = QHR_TRY(c.bytes(sizeof CREATE_REQUEST_HEAD));
    if (!std::equal(head.begin(), head.end(), std::begin(CREATE_REQUEST_HEAD))) {
        return fail("unsupported conference create request");
    }
    const std::size_t blocks = QHR_TRY(per_length(c));
    if (blocks != c.remaining()) {
        return fail("the client data's length does not match its bytes");
    }
    return c.rest();
}

Result<void> encode_connect_response(Bytes& out, std::span<const std::uint8_t> server_blocks) {
    Bytes gcc;
    put_bytes(gcc, T124_KEY);
    Bytes create;
    put_bytes(create, CREATE_RESPONSE_HEAD);
    QHR_TRY(put_per_length(create, server_blocks.size()));
    put_bytes(create, server_blocks);
    QHR_TRY(put_per_length(gcc, create.size()));
    put_bytes(gcc, create);

    Bytes body;
    put_bytes(body, std::initializer_list<std::uint8_t>{0x0A, 0x01, 0x00}); // result: successful
    put_bytes(body, std::initializer_list<std::uint8_t>{0x02, 0x01, 0x00}); // called connect id
    Bytes params;
    for (std::uint32_t v : {34u, 3u, 0u, 1u, 0u, 1u, 65528u, 2u}) {
        put_ber_integer(params, v);
    }
    put_u8(body, 0x30);
    put_ber_length(body, params.size());
    put_bytes(body, params);
    put_u8(body, 0x04);
    put_ber_length(body, gcc.size());
    put_bytes(body, gcc);

    const std::size_t start = begin_x224_data(out);
    put_u8(out, 0x7F);
    put_u8(out, 0x66);
    put_ber_length(out, body.size());
    put_bytes(out, body);
    finish_x224_data(out, start);
    return {};
}

// ---- data blocks --------------------------------------------------------------------

namespace {
Result<ClientCore> decode_client_core(std::span<const std::uint8_t> bytes) {
    Cursor c(bytes);
    ClientCore core;
    core.version = QHR_TRY(c.u32le());
    core.desktop_width = QHR_TRY(c.u16le());
    core.desktop_height = QHR_TRY(c.u16le());
    core.color_depth = QHR_TRY(c.u16le());
    QHR_TRY(c.u16le()); // SAS sequence
    core.keyboard_layout = QHR_TRY(c.u32le());
    core.client_build = QHR_TRY(c.u32le());
    QHR_TRY(c.skip(32)); // client name
    core.keyboard_type = QHR_TRY(c.u32le());
    core.keyboard_sub_type = QHR_TRY(c.u32le());
    core.keyboard_function_key = QHR_TRY(c.u32le());
    QHR_TRY(c.skip(64)); // IME file name
    // The optional fields follow in order; each is there only when all before
    // it are.
    if (c.remaining() < 2) {
        return core;
    }
    QHR_TRY(c.u16le()); // post-beta-2 colour depth
    if (c.remaining() < 2) {
        return core;
    }
    QHR_TRY(c.u16le()); // product id
    if (c.remaining() < 4) {
        return core;
    }
    QHR_TRY(c.u32le()); // serial number
    if (c.remaining() < 2) {
        return core;
    }
    core.high_color_depth = QHR_TRY(c.u16le());
    if (c.remaining() < 2) {
        return core;
    }
    core.supported_color_depths = QHR_TRY(c.u16le());
    if (c.remaining() < 2) {
        return core;
    }
    core.early_capability_flags = QHR_TRY(c.u16le());
    if (c.remaining() < 64) {
        return core;
    }
    QHR_TRY(c.skip(64)); // digital product id
    if (c.remaining() < 2) {
        return core;
    }
    QHR_TRY(c.skip(2)); // connection type, pad
    if (c.remaining() < 4) {
        return core;
    }
    core.server_selected_protocol = QHR_TRY(c.u32le());
    return core;
}
} // namespace

Result<ClientData> decode_client_data(std::span<const std::uint8_t> blocks) {
    Cursor c(blocks);
    ClientData data;
    bool have_core = false;
    std::vector<std::uint16_t> seen;
    while (c.remaining() > 0) {
        const auto type = QHR_TRY(c.u16le());
        const auto length = QHR_TRY(c.u16le());
        if (length < 4) {
            return fail("client data block shorter than its header");
        }
        auto body = QHR_TRY_CTX("client data block", c.bytes(length - 4u));
        // Each block comes once: a second network block would add channels
        // past the limit of one.
        if (std::ranges::find(seen, type) != seen.end()) {
            return failf("a second client data block of type {:#06x}", type);
        }
        seen.push_back(type);
        switch (type) {
        case 0xC001:
            data.core = QHR_TRY_CTX("client core data", decode_client_core(body));
            have_core = true;
            break;
        case 0xC002: {
            Cursor s(body);
            data.encryption_methods = QHR_TRY_CTX("client security data", s.u32le());
            break;
        }
        case 0xC003: {
            Cursor n(body);
            const auto count = QHR_TRY_CTX("client network data", n.u32le());
            if (count > MAX_STATIC_CHANNELS) {
                return failf("{} static channels, more than {}", count, MAX_STATIC_CHANNELS);
            }
            for (std::uint32_t i = 0; i < count; ++i) {
                ChannelDef def;
                auto name = QHR_TRY_CTX("client network data", n.bytes(8));
                std::memcpy(def.name.data(), name.data(), 8);
                def.options = QHR_TRY_CTX("client network data", n.u32le());
                data.channels.push_back(def);
            }
            break;
        }
        default:
            break; // blocks the server does not use
        }
    }
    if (!have_core) {
        return fail("no client core data");
    }
    return data;
}

void encode_server_data(Bytes& out, const ServerData& data) {
    put_u16le(out, 0x0C01);
    put_u16le(out, 16);
    put_u32le(out, 0x00080004);
    put_u32le(out, data.client_requested_protocols);
    put_u32le(out, 0); // early capability flags

    const std::size_t count = data.channel_ids.size();
    const bool pad = count % 2 == 1;
    put_u16le(out, 0x0C03);
    put_u16le(out, static_cast<std::uint16_t>(8 + 2 * count + (pad ? 2 : 0)));
    put_u16le(out, data.io_channel);
    put_u16le(out, static_cast<std::uint16_t>(count));
    for (auto id : data.channel_ids) {
        put_u16le(out, id);
    }
    if (pad) {
        put_u16le(out, 0);
    }

    put_u16le(out, 0x0C02);
    put_u16le(out, 12);
    put_u32le(out, 0); // no encryption method
    put_u32le(out, 0); // no encryption level
}

// ---- MCS domain PDUs ------------------------------------------------------------------

Result<McsPdu> decode_mcs_pdu(std::span<const std::uint8_t> payload) {
    Cursor c(payload);
    const std::uint8_t first = QHR_TRY(c.u8());
    switch (first >> 2) {
    case 1: { // erect domain request: sub-height and sub-interval
        for (int i = 0; i < 2; ++i) {
            const std::uint8_t n = QHR_TRY(c.u8());
            if (n > 4) {
                return fail("erect domain request integer too long");
            }
            QHR_TRY(c.skip(n));
        }
        return ErectDomainRequest{};
    }
    case 8: {
        const std::uint8_t second = c.remaining() > 0 ? QHR_TRY(c.u8()) : 0;
        return DisconnectProviderUltimatum{
            static_cast<std::uint8_t>(((first & 0x03) << 1) | (second >> 7))};
    }
    case 10:
        return AttachUserRequest{};
    case 14: {
        const auto user = QHR_TRY(c.u16be());
        const auto channel = QHR_TRY(c.u16be());
        return ChannelJoinRequest{static_cast<std::uint16_t>(user + MCS_BASE_CHANNEL), channel};
    }
    case 25: {
        const auto user = QHR_TRY(c.u16be());
        const auto channel = QHR_TRY(c.u16be());
        QHR_TRY(c.u8()); // priority and segmentation
        const std::size_t length = QHR_TRY(per_length(c));
        if (length != c.remaining()) {
            return failf("send data request of {} bytes carries {}", length, c.remaining());
        }
        return SendDataRequest{static_cast<std::uint16_t>(user + MCS_BASE_CHANNEL), channel,
                               c.rest()};
    }
    default:
        return failf("unexpected MCS PDU type {}", first >> 2);
    }
}

namespace {
// A confirm's first two bytes: the 6-bit choice, the bit that says its
// optional last field is there, then the 4-bit result, which PER packs
// unaligned across the byte boundary, and padding up to the aligned fields.
void put_confirm_head(Bytes& out, std::uint8_t choice, std::uint8_t result) {
    put_u8(out, static_cast<std::uint8_t>((choice << 2) | 0x02 | ((result >> 3) & 0x01)));
    put_u8(out, static_cast<std::uint8_t>((result & 0x07) << 5));
}
} // namespace

void encode_attach_user_confirm(Bytes& out, std::uint16_t user_id) {
    const std::size_t start = begin_x224_data(out);
    put_confirm_head(out, 11, RT_SUCCESSFUL); // with the initiator
    put_u16be(out, static_cast<std::uint16_t>(user_id - MCS_BASE_CHANNEL));
    finish_x224_data(out, start);
}

void encode_channel_join_confirm(Bytes& out, std::uint16_t user_id, std::uint16_t channel_id,
                                 std::uint8_t result) {
    const std::size_t start = begin_x224_data(out);
    put_confirm_head(out, 15, result); // with the channel id
    put_u16be(out, static_cast<std::uint16_t>(user_id - MCS_BASE_CHANNEL));
    put_u16be(out, channel_id);
    put_u16be(out, channel_id);
    finish_x224_data(out, start);
}

void encode_disconnect_provider_ultimatum(Bytes& out, std::uint8_t reason) {
    const std::size_t start = begin_x224_data(out);
    put_u8(out, static_cast<std::uint8_t>((8 << 2) | (reason >> 1)));
    put_u8(out, static_cast<std::uint8_t>((reason & 1) << 7));
    finish_x224_data(out, start);
}

std::size_t begin_send_data_indication(Bytes& out, std::uint16_t initiator,
                                       std::uint16_t channel_id) {
    const std::size_t start = begin_x224_data(out);
    put_u8(out, 0x68);
    put_u16be(out, static_cast<std::uint16_t>(initiator - MCS_BASE_CHANNEL));
    put_u16be(out, channel_id);
    put_u8(out, 0x70); // high priority, begin and end of segmentation
    put_u16be(out, 0); // room for the length in its two-byte form
    return start;
}

Result<void> finish_send_data_indication(Bytes& out, std::size_t start) {
    const std::size_t at = start + TPKT_HEADER_SIZE + X224_DATA_HEADER_SIZE + 6;
    const std::size_t length = out.size() - (at + 2);
    if (length > MAX_PER_LENGTH) {
        out.resize(start);
        return failf("send data indication of {} bytes, more than its length can say", length);
    }
    if (length < 0x80) {
        // Short lengths take the one-byte form.
        out.erase(out.begin() + static_cast<std::ptrdiff_t>(at));
        out[at] = static_cast<std::uint8_t>(length);
    } else {
        set_u16be(out, at, static_cast<std::uint16_t>(0x8000 | length));
    }
    finish_x224_data(out, start);
    return {};
}

// ---- client info and licensing ----------------------------------------------------------

Result<ClientInfo> decode_client_info(std::span<const std::uint8_t> data) {
    Cursor c(data);
    const auto flags = QHR_TRY(c.u16le());
    QHR_TRY(c.u16le()); // flagsHi
    if ((flags & SEC_INFO_PKT) == 0) {
        return fail("not a client info PDU");
    }
    if (flags & SEC_ENCRYPT) {
        return fail("an encrypted client info PDU under TLS");
    }
    ClientInfo info;
    QHR_TRY(c.u32le()); // code page
    info.flags = QHR_TRY(c.u32le());
    const bool unicode = (info.flags & 0x10) != 0;
    const std::uint16_t domain_len = QHR_TRY(c.u16le());
    const std::uint16_t user_len = QHR_TRY(c.u16le());
    const std::uint16_t password_len = QHR_TRY(c.u16le());
    const std::uint16_t shell_len = QHR_TRY(c.u16le());
    const std::uint16_t dir_len = QHR_TRY(c.u16le());
    const std::size_t terminator = unicode ? 2 : 1;
    auto field = [&](std::uint16_t length) -> Result<std::string> {
        if (unicode && length % 2 != 0) {
            return fail("odd length of a Unicode field");
        }
        auto bytes = QHR_TRY(c.bytes(length));
        QHR_TRY(c.skip(terminator));
        if (unicode) {
            return utf16_to_utf8(bytes);
        }
        return std::string(bytes.begin(), bytes.end());
    };
    auto domain = QHR_TRY_CTX("client info domain", field(domain_len));
    info.credentials.username = QHR_TRY_CTX("client info user name", field(user_len));
    info.credentials.password = QHR_TRY_CTX("client info password", field(password_len));
    QHR_TRY_CTX("client info shell", field(shell_len));
    QHR_TRY_CTX("client info directory", field(dir_len));
    if (!domain.empty()) {
        info.credentials.domain = std::move(domain);
    }
    return info;
}

void encode_license_valid_client(Bytes& out) {
    put_u16le(out, SEC_LICENSE_PKT);
    put_u16le(out, 0);
    put_u8(out, 0xFF);   // error alert
    put_u8(out, 0x03);   // preamble version 3
    put_u16le(out, 16);  // message size
    put_u32le(out, 0x7); // STATUS_VALID_CLIENT
    put_u32le(out, 0x2); // ST_NO_TRANSITION
    put_u16le(out, 0x4); // error blob, empty
    put_u16le(out, 0);
}

// ---- share control and data ---------------------------------------------------------------

Result<ShareControl> decode_share_control(std::span<const std::uint8_t> data) {
    Cursor c(data);
    const auto total = QHR_TRY(c.u16le());
    ShareControl sc;
    if (total == 0x8000) {
        sc.flow_control = true;
        return sc;
    }
    if (total < 6 || total > data.size()) {
        return failf("share control length {} for {} bytes", total, data.size());
    }
    sc.pdu_type = QHR_TRY(c.u16le()) & 0x0F;
    sc.source = QHR_TRY(c.u16le());
    sc.body = data.subspan(6, total - 6u);
    return sc;
}

Result<ShareData> decode_share_data(std::span<const std::uint8_t> body) {
    Cursor c(body);
    ShareData sd;
    sd.share_id = QHR_TRY(c.u32le());
    QHR_TRY(c.skip(2)); // pad, stream id
    QHR_TRY(c.u16le()); // uncompressed length
    sd.pdu_type2 = QHR_TRY(c.u8());
    const auto compressed = QHR_TRY(c.u8());
    QHR_TRY(c.u16le());
    if (compressed & 0x20) {
        return fail("a compressed data PDU, though no compression was agreed");
    }
    sd.payload = c.rest();
    return sd;
}

std::size_t begin_share_control(Bytes& out, std::uint16_t pdu_type, std::uint16_t source) {
    const std::size_t start = out.size();
    put_u16le(out, 0);
    put_u16le(out, static_cast<std::uint16_t>(pdu_type | 0x10));
    put_u16le(out, source);
    return start;
}

void finish_share_control(Bytes& out, std::size_t start) {
    set_u16le(out, start, static_cast<std::uint16_t>(out.size() - start));
}

std::size_t begin_share_data(Bytes& out, std::uint8_t pdu_type2, std::uint16_t source) {
    const std::size_t start = begin_share_control(out, PDUTYPE_DATAPDU, source);
    put_u32le(out, SHARE_ID);
    put_u8(out, 0);
    put_u8(out, 1); // STREAM_LOW
    put_u16le(out, 0);
    put_u8(out, pdu_type2);
    put_u8(out, 0);
    put_u16le(out, 0);
    return start;
}

void finish_share_data(Bytes& out, std::size_t start) {
    // The uncompressed length counts from the PDU type after the header's
    // first 14 bytes.
    set_u16le(out, start + 12, static_cast<std::uint16_t>(out.size() - start - 14));
    finish_share_control(out, start);
}

Result<std::uint16_t> decode_synchronize(std::span<const std::uint8_t> payload) {
    Cursor c(payload);
    const auto type = QHR_TRY(c.u16le());
    if (type != 1) {
        return fail("unknown synchronize message type");
    }
    return c.u16le();
}

Result<ControlPdu> decode_control(std::span<const std::uint8_t> payload) {
    Cursor c(payload);
    ControlPdu p;
    p.action = QHR_TRY(c.u16le());
    p.grant_id = QHR_TRY(c.u16le());
    p.control_id = QHR_TRY(c.u32le());
    return p;
}

Result<void> decode_font_list(std::span<const std::uint8_t> payload) {
    Cursor c(payload);
    QHR_TRY(c.skip(8));
    return {};
}

// ---- capabilities ----------------------------------------------------------------------

namespace {
void put_capability(Bytes& out, std::uint16_t type, const Bytes& body) {
    put_u16le(out, type);
    put_u16le(out, static_cast<std::uint16_t>(body.size() + 4));
    put_bytes(out, body);
}
} // namespace

void encode_demand_active(Bytes& out, const DemandActive& demand) {
    Bytes caps;
    std::uint16_t count = 0;
    {
        Bytes b;
        put_u16le(b, 1);      // Windows
        put_u16le(b, 3);      // Windows NT
        put_u16le(b, 0x0200); // protocol version
        put_u16le(b, 0);
        put_u16le(b, 0); // general compression types
        put_u16le(b, FASTPATH_OUTPUT_SUPPORTED | LONG_CREDENTIALS_SUPPORTED |
                         NO_BITMAP_COMPRESSION_HDR);
        put_u16le(b, 0); // update capability
        put_u16le(b, 0); // remote unshare
        put_u16le(b, 0); // general compression level
        put_u8(b, 1);    // refresh rect
        put_u8(b, 1);    // suppress output
        put_capability(caps, CAPSTYPE_GENERAL, b);
        ++count;
    }
    {
        Bytes b;
        put_u16le(b, 32); // the session's colour depth
        put_u16le(b, 1);
        put_u16le(b, 1);
        put_u16le(b, 1);
        put_u16le(b, demand.size.width);
        put_u16le(b, demand.size.height);
        put_u16le(b, 0);
        // The viewer takes the desktop's size from here only when resizing is
        // allowed.
        put_u16le(b, 1);
        put_u16le(b, 1); // bitmap compression
        put_u8(b, 0);
        put_u8(b, 0);
        put_u16le(b, 1); // multiple rectangles
        put_u16le(b, 0);
        put_capability(caps, CAPSTYPE_BITMAP, b);
        ++count;
    }
    {
        Bytes b;
        put_zeros(b, 16); // terminal descriptor
        put_u32le(b, 0);
        put_u16le(b, 1);  // desktop save x granularity
        put_u16le(b, 20); // desktop save y granularity
        put_u16le(b, 0);
        put_u16le(b, 1);    // maximum order level
        put_u16le(b, 0);    // number of fonts
        put_u16le(b, 0x22); // negotiate order support, zero bounds deltas
        put_zeros(b, 32);   // no drawing orders
        put_u16le(b, 0);
        put_u16le(b, 0);
        put_u32le(b, 0);
        put_u32le(b, 0); // desktop save size
        put_u16le(b, 0);
        put_u16le(b, 0);
        put_u16le(b, 0);
        put_u16le(b, 0);
        put_capability(caps, CAPSTYPE_ORDER, b);
        ++count;
    }
    {
        Bytes b;
        put_u16le(b, 1);  // colour pointers
        put_u16le(b, 25); // colour pointer cache
        put_u16le(b, 25); // pointer cache
        put_capability(caps, CAPSTYPE_POINTER, b);
        ++count;
    }
    {
        Bytes b;
        put_u16le(b, INPUT_FLAG_SCANCODES | INPUT_FLAG_MOUSEX | INPUT_FLAG_FASTPATH_INPUT |
                         INPUT_FLAG_UNICODE | INPUT_FLAG_FASTPATH_INPUT2 |
                         INPUT_FLAG_MOUSE_RELATIVE | INPUT_FLAG_MOUSE_HWHEEL);
        put_u16le(b, 0);
        put_u32le(b, 0); // keyboard layout
        put_u32le(b, 0); // keyboard type
        put_u32le(b, 0);
        put_u32le(b, 0);
        put_zeros(b, 64);
        put_capability(caps, CAPSTYPE_INPUT, b);
        ++count;
    }
    {
        Bytes b;
        put_u32le(b, 0);    // no compression of channel data
        put_u32le(b, 1600); // chunk size
        put_capability(caps, CAPSTYPE_VIRTUALCHANNEL, b);
        ++count;
    }
    {
        Bytes b;
        put_u16le(b, 0x03EA);
        put_u16le(b, 0);
        put_capability(caps, CAPSTYPE_SHARE, b);
        ++count;
    }
    {
        Bytes b;
        put_u16le(b, 1);
        put_u16le(b, 0);
        put_capability(caps, CAPSTYPE_FONT, b);
        ++count;
    }
    {
        Bytes b;
        put_u32le(b, demand.max_request_size);
        put_capability(caps, CAPSETTYPE_MULTIFRAGMENTUPDATE, b);
        ++count;
    }

    static constexpr std::uint8_t source[] = {'R', 'D', 'P', 0};
    put_u32le(out, SHARE_ID);
    put_u16le(out, sizeof source);
    put_u16le(out, static_cast<std::uint16_t>(caps.size() + 4));
    put_bytes(out, source);
    put_u16le(out, count);
    put_u16le(out, 0);
    put_bytes(out, caps);
    put_u32le(out, 0); // session id
}

Result<ClientCapabilities> decode_confirm_active(std::span<const std::uint8_t> body) {
    Cursor c(body);
    const auto share_id = QHR_TRY(c.u32le());
    if (share_id != SHARE_ID) {
        return fail("confirm active for another share");
    }
    QHR_TRY(c.u16le()); // originator
    const auto source_len = QHR_TRY(c.u16le());
    const auto caps_len = QHR_TRY(c.u16le());
    QHR_TRY(c.skip(source_len));
    Cursor caps(QHR_TRY(c.bytes(caps_len)));
    const auto count = QHR_TRY(caps.u16le());
    QHR_TRY(caps.u16le());
    ClientCapabilities out;
    for (std::uint16_t i = 0; i < count; ++i) {
        const auto type = QHR_TRY(caps.u16le());
        const auto length = QHR_TRY(caps.u16le());
        if (length < 4) {
            return fail("capability set shorter than its header");
        }
        auto data = QHR_TRY_CTX("capability set", caps.bytes(length - 4u));
        Cursor d(data);
        switch (type) {
        case CAPSTYPE_GENERAL:
            QHR_TRY_CTX("general capability set", d.skip(10));
            out.general_extra_flags = QHR_TRY_CTX("general capability set", d.u16le());
            break;
        case CAPSTYPE_BITMAP:
            out.preferred_bits_per_pixel = QHR_TRY_CTX("bitmap capability set", d.u16le());
            QHR_TRY_CTX("bitmap capability set", d.skip(14));
            out.bitmap_compression = QHR_TRY_CTX("bitmap capability set", d.u16le()) != 0;
            QHR_TRY_CTX("bitmap capability set", d.u8()); // high colour flags
            out.drawing_flags = QHR_TRY_CTX("bitmap capability set", d.u8());
            break;
        case CAPSTYPE_INPUT:
            out.input_flags = QHR_TRY_CTX("input capability set", d.u16le());
            break;
        case CAPSETTYPE_MULTIFRAGMENTUPDATE:
            out.multifragment_max_request_size =
                QHR_TRY_CTX("multifragment update capability set", d.u32le());
            break;
        default:
            break;
        }
        out.sets.push_back({type, Bytes(data.begin(), data.end())});
    }
    return out;
}

// ---- input ------------------------------------------------------------------------------------

namespace {

constexpr std::uint16_t PTRFLAGS_HWHEEL = 0x0400;
constexpr std::uint16_t PTRFLAGS_WHEEL = 0x0200;
constexpr std::uint16_t PTRFLAGS_WHEEL_NEGATIVE = 0x0100;
constexpr std::uint16_t PTRFLAGS_MOVE = 0x0800;
constexpr std::uint16_t PTRFLAGS_DOWN = 0x8000;
constexpr std::uint16_t PTRFLAGS_BUTTON1 = 0x1000;
constexpr std::uint16_t PTRFLAGS_BUTTON2 = 0x2000;
constexpr std::uint16_t PTRFLAGS_BUTTON3 = 0x4000;
constexpr std::uint16_t PTRXFLAGS_DOWN = 0x8000;
constexpr std::uint16_t PTRXFLAGS_BUTTON1 = 0x0001;
constexpr std::uint16_t PTRXFLAGS_BUTTON2 = 0x0002;

void pointer_events(std::uint16_t flags, std::uint16_t x, std::uint16_t y,
                    std::vector<InputEvent>& out) {
    if (flags & (PTRFLAGS_WHEEL | PTRFLAGS_HWHEEL)) {
        // A 9-bit two's complement rotation.
        const int rotation = flags & 0x1FF;
        const int amount = (flags & PTRFLAGS_WHEEL_NEGATIVE) ? rotation - 0x200 : rotation;
        if (flags & PTRFLAGS_WHEEL) {
            out.emplace_back(MouseEvent{VerticalScroll{static_cast<std::int16_t>(amount)}});
        } else {
            out.emplace_back(MouseEvent{Scroll{amount, 0}});
        }
        return;
    }
    if (flags & PTRFLAGS_MOVE) {
        out.emplace_back(MouseEvent{MouseMove{x, y}});
    }
    const bool down = (flags & PTRFLAGS_DOWN) != 0;
    if (flags & PTRFLAGS_BUTTON1) {
        out.emplace_back(down ? MouseEvent{LeftPressed{}} : MouseEvent{LeftReleased{}});
    }
    if (flags & PTRFLAGS_BUTTON2) {
        out.emplace_back(down ? MouseEvent{RightPressed{}} : MouseEvent{RightReleased{}});
    }
    if (flags & PTRFLAGS_BUTTON3) {
        out.emplace_back(down ? MouseEvent{MiddlePressed{}} : MouseEvent{MiddleReleased{}});
    }
}

void extended_pointer_events(std::uint16_t flags, std::uint16_t x, std::uint16_t y,
                             std::vector<InputEvent>& out) {
    (void)x;
    (void)y;
    const bool down = (flags & PTRXFLAGS_DOWN) != 0;
    if (flags & PTRXFLAGS_BUTTON1) {
        out.emplace_back(down ? MouseEvent{Button4Pressed{}} : MouseEvent{Button4Released{}});
    }
    if (flags & PTRXFLAGS_BUTTON2) {
        out.emplace_back(down ? MouseEvent{Button5Pressed{}} : MouseEvent{Button5Released{}});
    }
}

void relative_pointer_events(std::uint16_t flags, std::int16_t dx, std::int16_t dy,
                             std::vector<InputEvent>& out) {
    if (flags & PTRFLAGS_MOVE) {
        out.emplace_back(MouseEvent{RelativeMove{dx, dy}});
    }
    pointer_events(flags & (PTRFLAGS_DOWN | PTRFLAGS_BUTTON1 | PTRFLAGS_BUTTON2 | PTRFLAGS_BUTTON3),
                   0, 0, out);
    extended_pointer_events(flags & (PTRXFLAGS_DOWN | PTRXFLAGS_BUTTON1 | PTRXFLAGS_BUTTON2), 0, 0,
                            out);
}

} // namespace

Result<std::vector<InputEvent>> decode_slow_path_input(std::span<const std::uint8_t> payload) {
    Cursor c(payload);
    const auto count = QHR_TRY(c.u16le());
    QHR_TRY(c.u16le());
    // Each event takes 12 bytes: a count beyond the bytes is refused before
    // anything is reserved.
    if (count * std::size_t{12} > c.remaining()) {
        return failf("{} input events in {} bytes", count, c.remaining());
    }
    std::vector<InputEvent> events;
    events.reserve(count);
    for (std::uint16_t i = 0; i < count; ++i) {
        QHR_TRY(c.u32le()); // event time
        const auto type = QHR_TRY(c.u16le());
        const auto a = QHR_TRY(c.u16le());
        const auto b = QHR_TRY(c.u16le());
        const auto d = QHR_TRY(c.u16le());
        switch (type) {
        case 0x0000: // synchronize: pad, then the toggle flags
            events.emplace_back(
                KeyboardEvent{Synchronize{static_cast<std::uint32_t>(b | (d << 16))}});
            break;
        case 0x0004: { // scan code
            if (b > 0xFF) {
                return failf("scan code {} out of range", b);
            }
            const bool extended = (a & 0x0100) != 0;
            const auto code = static_cast<std::uint8_t>(b);
            if (a & 0x8000) {
                events.emplace_back(KeyboardEvent{KeyReleased{code, extended}});
            } else {
                events.emplace_back(KeyboardEvent{KeyPressed{code, extended}});
            }
            break;
        }
        case 0x0005: // Unicode
            if (a & 0x8000) {
                events.emplace_back(KeyboardEvent{UnicodeReleased{b}});
            } else {
                events.emplace_back(KeyboardEvent{UnicodePressed{b}});
            }
            break;
        case 0x8001:
            pointer_events(a, b, d, events);
            break;
        case 0x8002:
            extended_pointer_events(a, b, d, events);
            break;
        case 0x8004:
            relative_pointer_events(a, static_cast<std::int16_t>(b), static_cast<std::int16_t>(d),
                                    events);
            break;
        default:
            return failf("unknown input event type {:#06x}", type);
        }
    }
    return events;
}

Result<std::vector<InputEvent>> decode_fast_path_input(std::span<const std::uint8_t> pdu) {
    Cursor c(pdu);
    const auto header = QHR_TRY(c.u8());
    if ((header & 0x03) != 0) {
        return fail("not a fast-path input PDU");
    }
    if (header & 0x80) {
        return fail("an encrypted fast-path input PDU under TLS");
    }
    const std::uint8_t first = QHR_TRY(c.u8());
    std::size_t length = first;
    if (first & 0x80) {
        length = ((first & 0x7Fu) << 8) | QHR_TRY(c.u8());
    }
    if (length != pdu.size()) {
        return failf("fast-path length {} for {} bytes", length, pdu.size());
    }
    std::size_t count = (header >> 2) & 0x0F;
    if (count == 0) {
        count = QHR_TRY(c.u8());
    }
    std::vector<InputEvent> events;
    for (std::size_t i = 0; i < count; ++i) {
        const auto event_header = QHR_TRY(c.u8());
        const std::uint8_t flags = event_header & 0x1F;
        switch (event_header >> 5) {
        case 0: { // scan code
            const auto code = QHR_TRY(c.u8());
            const bool extended = (flags & 0x02) != 0;
            if (flags & 0x01) {
                events.emplace_back(KeyboardEvent{KeyReleased{code, extended}});
            } else {
                events.emplace_back(KeyboardEvent{KeyPressed{code, extended}});
            }
            break;
        }
        case 1:
        case 2: {
            const auto pointer_flags = QHR_TRY(c.u16le());
            const auto x = QHR_TRY(c.u16le());
            const auto y = QHR_TRY(c.u16le());
            if ((event_header >> 5) == 1) {
                pointer_events(pointer_flags, x, y, events);
            } else {
                extended_pointer_events(pointer_flags, x, y, events);
            }
            break;
        }
        case 3:
            events.emplace_back(KeyboardEvent{Synchronize{flags}});
            break;
        case 4: {
            const auto unit = QHR_TRY(c.u16le());
            if (flags & 0x01) {
                events.emplace_back(KeyboardEvent{UnicodeReleased{unit}});
            } else {
                events.emplace_back(KeyboardEvent{UnicodePressed{unit}});
            }
            break;
        }
        case 5: {
            const auto pointer_flags = QHR_TRY(c.u16le());
            const auto dx = static_cast<std::int16_t>(QHR_TRY(c.u16le()));
            const auto dy = static_cast<std::int16_t>(QHR_TRY(c.u16le()));
            relative_pointer_events(pointer_flags, dx, dy, events);
            break;
        }
        case 6:
            QHR_TRY(c.u32le()); // quality-of-experience timestamp
            break;
        default:
            return failf("unknown fast-path input event {}", event_header >> 5);
        }
    }
    if (c.remaining() != 0) {
        return fail("bytes after the fast-path input events");
    }
    return events;
}

} // namespace rdp
