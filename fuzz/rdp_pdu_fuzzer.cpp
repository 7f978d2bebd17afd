// Every decoder of the connection sequence's PDUs, chosen by the first byte:
// no crash, every view inside the input, and what the viewer's side encodes
// decoding to the same values.
#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <variant>

#include "rdp/acceptor.hpp"
#include "rdp/pdu.hpp"
#include "rdp_client_pdus.hpp"
#include "support.hpp"

namespace {

using qhr_fuzz::inside;
using Span = std::span<const std::uint8_t>;

// The round trips: values drawn from the input, encoded as a viewer would,
// decoded by ours.
void round_trips(Span data) {
    if (data.size() < 6) {
        return;
    }
    const auto u16 = [&](std::size_t at) {
        return static_cast<std::uint16_t>(data[at] | data[at + 1] << 8);
    };
    const std::uint16_t user = static_cast<std::uint16_t>(rdp::MCS_BASE_CHANNEL + u16(0) % 0x8000);
    const std::uint16_t channel = u16(2);
    const Span rest = data.subspan(6);

    auto join = rdp::decode_mcs_pdu(*rdp::decode_x224_data(rdp_test::channel_join(user, channel)));
    QHR_FUZZ_CHECK(join);
    const auto* request = std::get_if<rdp::ChannelJoinRequest>(&*join);
    QHR_FUZZ_CHECK(request && request->user_id == user && request->channel_id == channel);

    // The PER length's two-byte form carries at most 14 bits.
    const rdp::Bytes payload(rest.begin(),
                             rest.begin() + std::min<std::size_t>(rest.size(), 0x3FFF));
    const rdp::Bytes sent = rdp_test::send_data(user, channel, payload);
    auto x224 = rdp::decode_x224_data(sent);
    QHR_FUZZ_CHECK(x224);
    auto mcs = rdp::decode_mcs_pdu(*x224);
    QHR_FUZZ_CHECK(mcs);
    const auto* send = std::get_if<rdp::SendDataRequest>(&*mcs);
    QHR_FUZZ_CHECK(send && send->user_id == user && send->channel_id == channel);
    QHR_FUZZ_CHECK(std::ranges::equal(send->data, payload));

    // Credentials of code units that are not surrogates read back as their
    // UTF-8 form.
    std::u16string fields[3];
    std::size_t field = 0;
    for (std::size_t i = 0; i + 1 < rest.size() && field < 3; i += 2) {
        const auto unit = static_cast<char16_t>(rest[i] | rest[i + 1] << 8);
        if (unit == 0) {
            ++field;
        } else if ((unit < 0xD800 || unit > 0xDFFF) && fields[field].size() < 300) {
            fields[field].push_back(unit);
        }
    }
    auto info = rdp::decode_client_info(rdp_test::client_info(fields[0], fields[1], fields[2]));
    QHR_FUZZ_CHECK(info);
    const auto utf8 = [](const std::u16string& s) {
        std::string out;
        for (char32_t c : s) {
            if (c < 0x80) {
                out.push_back(static_cast<char>(c));
            } else if (c < 0x800) {
                out.push_back(static_cast<char>(0xC0 | c >> 6));
                out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
            } else {
                out.push_back(static_cast<char>(0xE0 | c >> 12));
                out.push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
                out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
            }
        }
        return out;
    };
    QHR_FUZZ_CHECK(info->credentials.username == utf8(fields[0]));
    QHR_FUZZ_CHECK(info->credentials.password == utf8(fields[1]));
    QHR_FUZZ_CHECK(info->credentials.domain.value_or("") == utf8(fields[2]));

    const std::uint8_t type2 = data[4];
    const rdp::Bytes share_pdu = rdp_test::share_data(user, type2, payload);
    auto control = rdp::decode_share_control(share_pdu);
    QHR_FUZZ_CHECK(control && !control->flow_control && control->pdu_type == rdp::PDUTYPE_DATAPDU &&
                   control->source == user);
    auto share = rdp::decode_share_data(control->body);
    QHR_FUZZ_CHECK(share && share->share_id == rdp::SHARE_ID && share->pdu_type2 == type2);
    QHR_FUZZ_CHECK(std::ranges::equal(share->payload, payload));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::uint8_t which = bytes[0];
    const Span data(bytes + 1, size - 1);
    switch (which % 14) {
    case 0:
        (void)rdp::decode_connection_request(data);
        break;
    case 1:
        if (auto payload = rdp::decode_x224_data(data)) {
            QHR_FUZZ_CHECK(inside(*payload, data));
            QHR_FUZZ_CHECK(payload->size() + 7 == data.size());
        }
        break;
    case 2:
        if (auto initial = rdp::decode_connect_initial(data)) {
            QHR_FUZZ_CHECK(inside(initial->user_data, data));
        }
        break;
    case 3:
        if (auto blocks = rdp::decode_conference_create_request(data)) {
            QHR_FUZZ_CHECK(inside(*blocks, data));
        }
        break;
    case 4:
        if (auto client = rdp::decode_client_data(data)) {
            QHR_FUZZ_CHECK(client->channels.size() <= rdp::MAX_STATIC_CHANNELS);
        }
        break;
    case 5:
        if (auto mcs = rdp::decode_mcs_pdu(data)) {
            if (const auto* send = std::get_if<rdp::SendDataRequest>(&*mcs)) {
                QHR_FUZZ_CHECK(inside(send->data, data));
            }
        }
        break;
    case 6:
        if (auto info = rdp::decode_client_info(data)) {
            // UTF-16 of n bytes is at most 3n/2 bytes of UTF-8.
            QHR_FUZZ_CHECK(info->credentials.username.size() + info->credentials.password.size() <=
                           data.size() * 3 / 2);
        }
        break;
    case 7:
        if (auto control = rdp::decode_share_control(data)) {
            QHR_FUZZ_CHECK(inside(control->body, data));
        }
        break;
    case 8:
        if (auto share = rdp::decode_share_data(data)) {
            QHR_FUZZ_CHECK(inside(share->payload, data));
        }
        break;
    case 9:
        (void)rdp::decode_synchronize(data);
        (void)rdp::decode_control(data);
        (void)rdp::decode_font_list(data);
        break;
    case 10:
        if (auto caps = rdp::decode_confirm_active(data)) {
            std::size_t held = 0;
            for (const auto& set : caps->sets) {
                held += 4 + set.data.size();
            }
            QHR_FUZZ_CHECK(held <= data.size());
        }
        break;
    case 11:
        // Through the layers, as the sequence takes a share PDU.
        if (auto x224 = rdp::decode_x224_data(data)) {
            if (auto mcs = rdp::decode_mcs_pdu(*x224)) {
                if (const auto* send = std::get_if<rdp::SendDataRequest>(&*mcs)) {
                    if (auto control = rdp::decode_share_control(send->data)) {
                        QHR_FUZZ_CHECK(inside(control->body, data));
                        if (control->pdu_type == rdp::PDUTYPE_CONFIRMACTIVEPDU) {
                            (void)rdp::decode_confirm_active(control->body);
                        } else if (auto share = rdp::decode_share_data(control->body)) {
                            QHR_FUZZ_CHECK(inside(share->payload, data));
                        }
                    }
                }
            }
        }
        break;
    case 12:
        // Through the layers, as the sequence takes the connect initial.
        if (auto x224 = rdp::decode_x224_data(data)) {
            if (auto initial = rdp::decode_connect_initial(*x224)) {
                if (auto blocks = rdp::decode_conference_create_request(initial->user_data)) {
                    QHR_FUZZ_CHECK(inside(*blocks, data));
                    (void)rdp::decode_client_data(*blocks);
                }
            }
        }
        break;
    default:
        round_trips(data);
        break;
    }
    return 0;
}
