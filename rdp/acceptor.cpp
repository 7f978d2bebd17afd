#include "rdp/acceptor.hpp"

#include <algorithm>

namespace rdp {

// ---- size finding ------------------------------------------------------------------

Result<std::optional<FoundPdu>> find_pdu_size(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) {
        return std::optional<FoundPdu>{};
    }
    if (bytes[0] == 0x03) {
        if (bytes.size() < 4) {
            return std::optional<FoundPdu>{};
        }
        const std::size_t length = (std::size_t{bytes[2]} << 8) | bytes[3];
        // The smallest slow-path PDU is a TPKT header with an X.224 header.
        if (length < 7) {
            return failf("TPKT length {} is too short", length);
        }
        return std::optional<FoundPdu>{FoundPdu{PduKind::slow_path, length}};
    }
    if ((bytes[0] & 0x03) == 0) {
        if (bytes.size() < 2) {
            return std::optional<FoundPdu>{};
        }
        std::size_t length = bytes[1];
        std::size_t header = 2;
        if (length & 0x80) {
            if (bytes.size() < 3) {
                return std::optional<FoundPdu>{};
            }
            length = ((length & 0x7F) << 8) | bytes[2];
            header = 3;
        }
        // A PDU shorter than its own header would leave a header byte behind
        // as the start of the next.
        if (length < header) {
            return failf("fast-path length {} is too short", length);
        }
        return std::optional<FoundPdu>{FoundPdu{PduKind::fast_path, length}};
    }
    return failf("no PDU starts with the byte {:#04x}", bytes[0]);
}

Result<std::optional<PduSize>> SlowPathHint::find_size(std::span<const std::uint8_t> bytes) const {
    auto found = QHR_TRY(find_pdu_size(bytes));
    if (!found) {
        return std::optional<PduSize>{};
    }
    return std::optional<PduSize>{PduSize{found->kind == PduKind::slow_path, found->length}};
}

// ---- the sequence --------------------------------------------------------------------

std::string_view state_name(AcceptorState state) {
    switch (state) {
    case AcceptorState::connection_request:
        return "connection request";
    case AcceptorState::negotiation_refused:
        return "negotiation refused";
    case AcceptorState::tls_upgrade:
        return "TLS upgrade";
    case AcceptorState::mcs_connect_initial:
        return "MCS connect initial";
    case AcceptorState::erect_domain:
        return "erect domain";
    case AcceptorState::attach_user:
        return "attach user";
    case AcceptorState::channel_join:
        return "channel join";
    case AcceptorState::credential_check:
        return "credential check";
    case AcceptorState::license:
        return "licensing";
    case AcceptorState::demand_active:
        return "demand active";
    case AcceptorState::confirm_active:
        return "confirm active";
    case AcceptorState::finalization:
        return "finalization";
    case AcceptorState::active:
        return "active";
    }
    return "unknown";
}

Acceptor::Acceptor(std::uint32_t max_request_size) : max_request_size_(max_request_size) {}

const PduHint* Acceptor::next_pdu_hint() const {
    switch (state_) {
    case AcceptorState::connection_request:
    case AcceptorState::mcs_connect_initial:
    case AcceptorState::erect_domain:
    case AcceptorState::attach_user:
    case AcceptorState::channel_join:
    case AcceptorState::confirm_active:
    case AcceptorState::finalization:
        return &hint_;
    default:
        return nullptr;
    }
}

namespace {
std::optional<std::size_t> written(const Bytes& out, std::size_t before) {
    if (out.size() == before) {
        return std::nullopt;
    }
    return out.size() - before;
}
} // namespace

Result<std::optional<std::size_t>> Acceptor::step(std::span<const std::uint8_t> input, Bytes& out) {
    auto ctx = [this](Error e) {
        return fail(std::move(e).context(std::string(state_name())));
    };
    Result<std::optional<std::size_t>> r;
    switch (state_) {
    case AcceptorState::connection_request:
        r = on_connection_request(input, out);
        break;
    case AcceptorState::mcs_connect_initial:
        r = on_connect_initial(input, out);
        break;
    case AcceptorState::erect_domain:
    case AcceptorState::attach_user:
    case AcceptorState::channel_join:
    case AcceptorState::confirm_active:
    case AcceptorState::finalization:
        r = on_domain_pdu(input, out);
        break;
    default:
        return failf("no PDU is awaited in the state {}", state_name());
    }
    if (!r) {
        return ctx(std::move(r.error()));
    }
    return r;
}

Result<std::optional<std::size_t>> Acceptor::step_no_input(Bytes& out) {
    const std::size_t before = out.size();
    switch (state_) {
    case AcceptorState::negotiation_refused:
        return fail("the viewer offers no TLS security");
    case AcceptorState::license: {
        const std::size_t start = begin_send_data_indication(out, SERVER_CHANNEL_ID, IO_CHANNEL_ID);
        encode_license_valid_client(out);
        QHR_TRY_CTX("licensing", finish_send_data_indication(out, start));
        state_ = AcceptorState::demand_active;
        return written(out, before);
    }
    case AcceptorState::demand_active: {
        const std::size_t start = begin_send_data_indication(out, SERVER_CHANNEL_ID, IO_CHANNEL_ID);
        const std::size_t share =
            begin_share_control(out, PDUTYPE_DEMANDACTIVEPDU, SERVER_CHANNEL_ID);
        encode_demand_active(out, DemandActive{result_.size, max_request_size_});
        finish_share_control(out, share);
        QHR_TRY_CTX("demand active", finish_send_data_indication(out, start));
        state_ = AcceptorState::confirm_active;
        return written(out, before);
    }
    default:
        return failf("the state {} waits for input or for the runner", state_name());
    }
}

void Acceptor::tls_established() {
    if (state_ == AcceptorState::tls_upgrade) {
        state_ = AcceptorState::mcs_connect_initial;
    }
}

std::optional<Credentials> Acceptor::take_credentials() {
    std::optional<Credentials> out;
    out.swap(credentials_);
    return out;
}

void Acceptor::credentials_accepted(DesktopSize size) {
    if (state_ == AcceptorState::credential_check) {
        result_.size = size;
        state_ = AcceptorState::license;
    }
}

Result<std::optional<std::size_t>>
Acceptor::on_connection_request(std::span<const std::uint8_t> pdu, Bytes& out) {
    const std::size_t before = out.size();
    const ConnectionRequest request = QHR_TRY(decode_connection_request(pdu));
    if (!request.requested_protocols) {
        // Without a negotiation request the viewer can only mean standard RDP
        // security, which is not served: the connection is closed unanswered.
        return fail("the viewer sent no security negotiation (standard RDP security only)");
    }
    requested_protocols_ = *request.requested_protocols;
    if ((requested_protocols_ & PROTOCOL_SSL) == 0) {
        encode_negotiation_failure(out, SSL_REQUIRED_BY_SERVER);
        state_ = AcceptorState::negotiation_refused;
        return written(out, before);
    }
    encode_connection_confirm(out, PROTOCOL_SSL);
    state_ = AcceptorState::tls_upgrade;
    return written(out, before);
}

Result<std::optional<std::size_t>> Acceptor::on_connect_initial(std::span<const std::uint8_t> pdu,
                                                                Bytes& out) {
    const std::size_t before = out.size();
    auto payload = QHR_TRY(decode_x224_data(pdu));
    const ConnectInitial initial = QHR_TRY(decode_connect_initial(payload));
    auto blocks = QHR_TRY(decode_conference_create_request(initial.user_data));
    result_.client = QHR_TRY(decode_client_data(blocks));
    const ClientCore& core = result_.client.core;
    if (core.server_selected_protocol && *core.server_selected_protocol != PROTOCOL_SSL) {
        return failf("the viewer reports protocol {} where TLS was selected",
                     *core.server_selected_protocol);
    }
    if (!core.supported_color_depths ||
        (*core.supported_color_depths & RNS_UD_32BPP_SUPPORT) == 0) {
        return fail("the viewer cannot show 32 bits a pixel");
    }
    static_channels_.clear();
    for (std::size_t i = 0; i < result_.client.channels.size(); ++i) {
        static_channels_.push_back(static_cast<std::uint16_t>(IO_CHANNEL_ID + 1 + i));
    }
    // The user channel comes after every static channel, so no id is shared.
    result_.user_id = static_cast<std::uint16_t>(IO_CHANNEL_ID + 1 + static_channels_.size());

    Bytes server_blocks;
    encode_server_data(server_blocks,
                       ServerData{requested_protocols_, IO_CHANNEL_ID, static_channels_});
    QHR_TRY(encode_connect_response(out, server_blocks));
    state_ = AcceptorState::erect_domain;
    return written(out, before);
}

Result<std::optional<std::size_t>> Acceptor::on_domain_pdu(std::span<const std::uint8_t> pdu,
                                                           Bytes& out) {
    const std::size_t before = out.size();
    auto payload = QHR_TRY(decode_x224_data(pdu));
    const McsPdu mcs = QHR_TRY(decode_mcs_pdu(payload));
    if (std::holds_alternative<DisconnectProviderUltimatum>(mcs)) {
        return fail("the viewer disconnected");
    }
    switch (state_) {
    case AcceptorState::erect_domain:
        if (!std::holds_alternative<ErectDomainRequest>(mcs)) {
            return fail("expected an erect domain request");
        }
        state_ = AcceptorState::attach_user;
        return written(out, before);
    case AcceptorState::attach_user:
        if (!std::holds_alternative<AttachUserRequest>(mcs)) {
            return fail("expected an attach user request");
        }
        encode_attach_user_confirm(out, result_.user_id);
        state_ = AcceptorState::channel_join;
        return written(out, before);
    case AcceptorState::channel_join:
        if (auto* join = std::get_if<ChannelJoinRequest>(&mcs)) {
            if (join->user_id != result_.user_id) {
                return failf("channel join for user {}", join->user_id);
            }
            const bool known =
                join->channel_id == result_.user_id || join->channel_id == IO_CHANNEL_ID ||
                std::ranges::find(static_channels_, join->channel_id) != static_channels_.end();
            if (known) {
                joined_.insert(join->channel_id);
            }
            encode_channel_join_confirm(out, result_.user_id, join->channel_id,
                                        known ? RT_SUCCESSFUL : RT_NO_SUCH_CHANNEL);
            return written(out, before);
        }
        if (auto* data = std::get_if<SendDataRequest>(&mcs)) {
            if (data->channel_id != IO_CHANNEL_ID) {
                return fail("data on a static channel before the client info");
            }
            if (!joined_.contains(result_.user_id) || !joined_.contains(IO_CHANNEL_ID)) {
                return fail("client info before the user and I/O channels were joined");
            }
            ClientInfo info = QHR_TRY(decode_client_info(data->data));
            result_.info_flags = info.flags;
            credentials_ = std::move(info.credentials);
            state_ = AcceptorState::credential_check;
            return written(out, before);
        }
        return fail("expected a channel join request or the client info");
    default:
        break;
    }
    const auto* data = std::get_if<SendDataRequest>(&mcs);
    if (data == nullptr) {
        return fail("expected a send data request");
    }
    if (data->channel_id != IO_CHANNEL_ID) {
        return written(out, before); // static channels are joined and otherwise ignored
    }
    return on_share_pdu(data->data, out);
}

namespace {

// The viewer's finalization PDUs, as bits of what has come.
enum FinalizationPdu : std::uint8_t {
    FINAL_SYNCHRONIZE = 0x1,
    FINAL_COOPERATE = 0x2,
    FINAL_REQUEST_CONTROL = 0x4,
    FINAL_FONT_LIST = 0x8,
    FINAL_ALL = 0xF,
};

std::string_view finalization_pdu_name(std::uint8_t pdu) {
    switch (pdu) {
    case FINAL_SYNCHRONIZE:
        return "synchronize";
    case FINAL_COOPERATE:
        return "control cooperate";
    case FINAL_REQUEST_CONTROL:
        return "control request";
    default:
        return "font list";
    }
}

Bytes synchronize_payload() {
    Bytes b;
    put_u16le(b, 1); // the message type: synchronize
    put_u16le(b, SERVER_CHANNEL_ID);
    return b;
}

Bytes control_payload(std::uint16_t action, std::uint16_t grant_id, std::uint32_t control_id) {
    Bytes b;
    put_u16le(b, action);
    put_u16le(b, grant_id);
    put_u32le(b, control_id);
    return b;
}

Bytes font_map_payload() {
    Bytes b;
    put_u16le(b, 0);      // no entries
    put_u16le(b, 0);      // total
    put_u16le(b, 0x0003); // the first and the last
    put_u16le(b, 0x0004); // entry size
    return b;
}

} // namespace

Result<std::optional<std::size_t>> Acceptor::on_share_pdu(std::span<const std::uint8_t> data,
                                                          Bytes& out) {
    const std::size_t before = out.size();
    const ShareControl sc = QHR_TRY(decode_share_control(data));
    if (sc.flow_control) {
        return written(out, before);
    }
    if (state_ == AcceptorState::confirm_active) {
        if (sc.pdu_type != PDUTYPE_CONFIRMACTIVEPDU) {
            return fail("expected the confirm active PDU");
        }
        result_.capabilities = QHR_TRY(decode_confirm_active(sc.body));
        // The server's side of the finalization goes out at once, so that a
        // viewer may wait for it before it sends its own.
        QHR_TRY(encode_server_data_pdu(out, PDUTYPE2_SYNCHRONIZE, synchronize_payload()));
        QHR_TRY(encode_server_data_pdu(out, PDUTYPE2_CONTROL,
                                       control_payload(CTRLACTION_COOPERATE, 0, 0)));
        state_ = AcceptorState::finalization;
        return written(out, before);
    }
    if (sc.pdu_type != PDUTYPE_DATAPDU) {
        return failf("unexpected share control PDU type {}", sc.pdu_type);
    }
    const ShareData sd = QHR_TRY(decode_share_data(sc.body));
    auto arrived = [&](std::uint8_t pdu) -> Result<void> {
        if (finalization_ & pdu) {
            return failf("a second {} from the viewer", finalization_pdu_name(pdu));
        }
        finalization_ |= pdu;
        return {};
    };
    switch (sd.pdu_type2) {
    case PDUTYPE2_SYNCHRONIZE:
        QHR_TRY(decode_synchronize(sd.payload));
        QHR_TRY(arrived(FINAL_SYNCHRONIZE));
        break;
    case PDUTYPE2_CONTROL: {
        const ControlPdu control = QHR_TRY(decode_control(sd.payload));
        if (control.action == CTRLACTION_COOPERATE) {
            QHR_TRY(arrived(FINAL_COOPERATE));
        } else if (control.action == CTRLACTION_REQUEST_CONTROL) {
            QHR_TRY(arrived(FINAL_REQUEST_CONTROL));
            QHR_TRY(encode_server_data_pdu(
                out, PDUTYPE2_CONTROL,
                control_payload(CTRLACTION_GRANTED_CONTROL, result_.user_id, SERVER_CHANNEL_ID)));
        } else {
            return failf("control action {} from the viewer", control.action);
        }
        break;
    }
    case PDUTYPE2_FONTLIST:
        QHR_TRY(decode_font_list(sd.payload));
        QHR_TRY(arrived(FINAL_FONT_LIST));
        QHR_TRY(encode_server_data_pdu(out, PDUTYPE2_FONTMAP, font_map_payload()));
        break;
    case PDUTYPE2_BITMAPCACHE_PERSISTENT_LIST:
    case PDUTYPE2_REFRESH_RECT:
    case PDUTYPE2_SUPPRESS_OUTPUT:
    case PDUTYPE2_INPUT:
        return written(out, before); // taken and ignored while the session is set up
    default:
        return failf("data PDU type {} out of sequence", sd.pdu_type2);
    }
    if (finalization_ == FINAL_ALL) {
        state_ = AcceptorState::active;
    }
    return written(out, before);
}

Result<void> encode_server_data_pdu(Bytes& out, std::uint8_t pdu_type2,
                                    std::span<const std::uint8_t> payload) {
    const std::size_t start = begin_send_data_indication(out, SERVER_CHANNEL_ID, IO_CHANNEL_ID);
    const std::size_t share = begin_share_data(out, pdu_type2, SERVER_CHANNEL_ID);
    put_bytes(out, payload);
    finish_share_data(out, share);
    return finish_send_data_indication(out, start);
}

Result<void> encode_set_error_info(Bytes& out, std::uint16_t user_id, std::uint32_t error_info) {
    (void)user_id;
    Bytes payload;
    put_u32le(payload, error_info);
    return encode_server_data_pdu(out, PDUTYPE2_SET_ERROR_INFO, payload);
}

// ---- the session ----------------------------------------------------------------------

Result<SessionPdu> decode_session_pdu(PduKind kind, std::span<const std::uint8_t> pdu) {
    if (kind == PduKind::fast_path) {
        return SessionInput{QHR_TRY_CTX("fast-path input", decode_fast_path_input(pdu))};
    }
    auto payload = QHR_TRY(decode_x224_data(pdu));
    const McsPdu mcs = QHR_TRY(decode_mcs_pdu(payload));
    if (std::holds_alternative<DisconnectProviderUltimatum>(mcs)) {
        return SessionDisconnect{};
    }
    const auto* data = std::get_if<SendDataRequest>(&mcs);
    if (data == nullptr) {
        return fail("unexpected MCS PDU in the session");
    }
    if (data->channel_id != IO_CHANNEL_ID) {
        return SessionIgnored{};
    }
    const ShareControl sc = QHR_TRY(decode_share_control(data->data));
    if (sc.flow_control || sc.pdu_type != PDUTYPE_DATAPDU) {
        return SessionIgnored{};
    }
    const ShareData sd = QHR_TRY(decode_share_data(sc.body));
    switch (sd.pdu_type2) {
    case PDUTYPE2_INPUT:
        return SessionInput{QHR_TRY_CTX("slow-path input", decode_slow_path_input(sd.payload))};
    case PDUTYPE2_SHUTDOWN_REQUEST:
        return SessionShutdown{};
    default:
        // Refresh rect, suppress output and the rest: the display streams
        // changes only and the viewer keeps its own picture.
        return SessionIgnored{};
    }
}

} // namespace rdp
