// The PDUs of the server side of RDP with TLS security: decoders from bytes
// to values (every length checked) and encoders appending to a buffer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "rdp/api.hpp"
#include "rdp/wire.hpp"

namespace rdp {

// ---- negotiation (TPKT, X.224) ----------------------------------------------

inline constexpr std::uint32_t PROTOCOL_RDP = 0x0;
inline constexpr std::uint32_t PROTOCOL_SSL = 0x1;
inline constexpr std::uint32_t PROTOCOL_HYBRID = 0x2;
inline constexpr std::uint32_t PROTOCOL_HYBRID_EX = 0x8;
inline constexpr std::uint32_t SSL_REQUIRED_BY_SERVER = 0x1;

inline constexpr std::size_t TPKT_HEADER_SIZE = 4;
inline constexpr std::size_t X224_DATA_HEADER_SIZE = 3;

struct ConnectionRequest {
    // Absent when the viewer sent no negotiation request.
    std::optional<std::uint32_t> requested_protocols;
    std::uint8_t negotiation_flags = 0;
};

Result<ConnectionRequest> decode_connection_request(std::span<const std::uint8_t> pdu);
void encode_connection_confirm(Bytes& out, std::uint32_t selected_protocol);
void encode_negotiation_failure(Bytes& out, std::uint32_t failure_code);

// The payload of a TPKT-framed X.224 data TPDU.
Result<std::span<const std::uint8_t>> decode_x224_data(std::span<const std::uint8_t> pdu);
// Starts a TPKT + X.224 data frame; finish_x224_data sets its length.
std::size_t begin_x224_data(Bytes& out);
void finish_x224_data(Bytes& out, std::size_t start);

// ---- MCS connect (BER) and GCC conference create (PER) ----------------------

struct DomainParameters {
    std::uint32_t max_channel_ids = 0;
    std::uint32_t max_user_ids = 0;
    std::uint32_t max_token_ids = 0;
    std::uint32_t num_priorities = 0;
    std::uint32_t min_throughput = 0;
    std::uint32_t max_height = 0;
    std::uint32_t max_mcs_pdu_size = 0;
    std::uint32_t protocol_version = 0;
    friend bool operator==(const DomainParameters&, const DomainParameters&) = default;
};

struct ConnectInitial {
    bool upward_flag = false;
    DomainParameters target;
    DomainParameters minimum;
    DomainParameters maximum;
    std::span<const std::uint8_t> user_data;
};

// Over the X.224 payload.
Result<ConnectInitial> decode_connect_initial(std::span<const std::uint8_t> payload);
// The client data blocks inside the conference create request.
Result<std::span<const std::uint8_t>>
decode_conference_create_request(std::span<const std::uint8_t> user_data);
// A whole Connect Response PDU carrying the server data blocks.
Result<void> encode_connect_response(Bytes& out, std::span<const std::uint8_t> server_blocks);

// ---- client and server data blocks ------------------------------------------

inline constexpr std::uint16_t RNS_UD_32BPP_SUPPORT = 0x0008;
inline constexpr std::uint16_t RNS_UD_CS_SUPPORT_ERRINFO_PDU = 0x0001;
inline constexpr std::size_t MAX_STATIC_CHANNELS = 31;

struct ClientCore {
    std::uint32_t version = 0;
    std::uint16_t desktop_width = 0;
    std::uint16_t desktop_height = 0;
    std::uint16_t color_depth = 0;
    std::uint32_t keyboard_layout = 0;
    std::uint32_t client_build = 0;
    std::uint32_t keyboard_type = 0;
    std::uint32_t keyboard_sub_type = 0;
    std::uint32_t keyboard_function_key = 0;
    std::optional<std::uint16_t> high_color_depth;
    std::optional<std::uint16_t> supported_color_depths;
    std::optional<std::uint16_t> early_capability_flags;
    std::optional<std::uint32_t> server_selected_protocol;
};

struct ChannelDef {
    std::array<char, 8> name{};
    std::uint32_t options = 0;
};

struct ClientData {
    ClientCore core;
    std::optional<std::uint32_t> encryption_methods;
    std::vector<ChannelDef> channels;
};

Result<ClientData> decode_client_data(std::span<const std::uint8_t> blocks);

struct ServerData {
    std::uint32_t client_requested_protocols = 0;
    std::uint16_t io_channel = 0;
    std::vector<std::uint16_t> channel_ids;
};

void encode_server_data(Bytes& out, const ServerData& data);

// ---- MCS domain PDUs (PER) ---------------------------------------------------

inline constexpr std::uint16_t MCS_BASE_CHANNEL = 1001;

// The longest length PER writes in its two-byte form; a longer one takes the
// fragmented form, which no MCS PDU here uses. It bounds the user data of
// every Send Data PDU.
inline constexpr std::size_t MAX_PER_LENGTH = 0x3FFF;

// T.125's Result, as the confirms carry it.
inline constexpr std::uint8_t RT_SUCCESSFUL = 0;
inline constexpr std::uint8_t RT_NO_SUCH_CHANNEL = 3;

struct ErectDomainRequest {};
struct AttachUserRequest {};
struct ChannelJoinRequest {
    std::uint16_t user_id;
    std::uint16_t channel_id;
};
struct SendDataRequest {
    std::uint16_t user_id;
    std::uint16_t channel_id;
    std::span<const std::uint8_t> data;
};
struct DisconnectProviderUltimatum {
    std::uint8_t reason;
};
using McsPdu = std::variant<ErectDomainRequest, AttachUserRequest, ChannelJoinRequest,
                            SendDataRequest, DisconnectProviderUltimatum>;

// Over the X.224 payload.
Result<McsPdu> decode_mcs_pdu(std::span<const std::uint8_t> payload);
void encode_attach_user_confirm(Bytes& out, std::uint16_t user_id);
void encode_channel_join_confirm(Bytes& out, std::uint16_t user_id, std::uint16_t channel_id,
                                 std::uint8_t result);
inline constexpr std::uint8_t RN_USER_REQUESTED = 3;
void encode_disconnect_provider_ultimatum(Bytes& out, std::uint8_t reason);

// A Send Data Indication frame: begin, append the payload, finish. A payload
// longer than MAX_PER_LENGTH is refused, and the frame taken back out.
std::size_t begin_send_data_indication(Bytes& out, std::uint16_t initiator,
                                       std::uint16_t channel_id);
Result<void> finish_send_data_indication(Bytes& out, std::size_t start);

// ---- security header, client info, licensing ---------------------------------

inline constexpr std::uint16_t SEC_ENCRYPT = 0x0008;
inline constexpr std::uint16_t SEC_INFO_PKT = 0x0040;
inline constexpr std::uint16_t SEC_LICENSE_PKT = 0x0080;

struct ClientInfo {
    std::uint32_t flags = 0;
    Credentials credentials;
};

inline constexpr std::uint32_t INFO_COMPRESSION = 0x00000080;
inline constexpr std::uint32_t INFO_COMPRESSION_TYPE_MASK = 0x00001E00;

// The highest bulk compression type the viewer takes (0 for the 8 KiB
// history, 1 for 64 KiB, higher for later kinds), or nothing without
// INFO_COMPRESSION.
inline std::optional<std::uint8_t> bulk_compression_type(std::uint32_t info_flags) {
    if ((info_flags & INFO_COMPRESSION) == 0) {
        return std::nullopt;
    }
    return static_cast<std::uint8_t>((info_flags & INFO_COMPRESSION_TYPE_MASK) >> 9);
}

// Over the Send Data Request's data, security header included.
Result<ClientInfo> decode_client_info(std::span<const std::uint8_t> data);
// The licensing answer that lets every client go on (the body of a Send Data
// Indication).
void encode_license_valid_client(Bytes& out);

// ---- share control and data PDUs ----------------------------------------------

inline constexpr std::uint16_t PDUTYPE_DEMANDACTIVEPDU = 0x1;
inline constexpr std::uint16_t PDUTYPE_CONFIRMACTIVEPDU = 0x3;
inline constexpr std::uint16_t PDUTYPE_DEACTIVATEALLPDU = 0x6;
inline constexpr std::uint16_t PDUTYPE_DATAPDU = 0x7;
inline constexpr std::uint32_t SHARE_ID = 0x000103EA;
// The share control and share data headers ahead of a data PDU's payload.
inline constexpr std::size_t SHARE_DATA_HEADER_SIZE = 18;

inline constexpr std::uint8_t PDUTYPE2_UPDATE = 2;
inline constexpr std::uint8_t PDUTYPE2_CONTROL = 20;
inline constexpr std::uint8_t PDUTYPE2_INPUT = 28;
inline constexpr std::uint8_t PDUTYPE2_SYNCHRONIZE = 31;
inline constexpr std::uint8_t PDUTYPE2_REFRESH_RECT = 33;
inline constexpr std::uint8_t PDUTYPE2_SUPPRESS_OUTPUT = 35;
inline constexpr std::uint8_t PDUTYPE2_SHUTDOWN_REQUEST = 36;
inline constexpr std::uint8_t PDUTYPE2_FONTLIST = 39;
inline constexpr std::uint8_t PDUTYPE2_FONTMAP = 40;
inline constexpr std::uint8_t PDUTYPE2_BITMAPCACHE_PERSISTENT_LIST = 43;
inline constexpr std::uint8_t PDUTYPE2_SET_ERROR_INFO = 47;

inline constexpr std::uint16_t CTRLACTION_REQUEST_CONTROL = 1;
inline constexpr std::uint16_t CTRLACTION_GRANTED_CONTROL = 2;
inline constexpr std::uint16_t CTRLACTION_COOPERATE = 4;

struct ShareControl {
    // Flow-control PDUs carry no share control header; they are marked so.
    bool flow_control = false;
    std::uint16_t pdu_type = 0;
    std::uint16_t source = 0;
    std::span<const std::uint8_t> body;
};

Result<ShareControl> decode_share_control(std::span<const std::uint8_t> data);

struct ShareData {
    std::uint32_t share_id = 0;
    std::uint8_t pdu_type2 = 0;
    std::span<const std::uint8_t> payload;
};

// Over the body of a share control PDU of type PDUTYPE_DATAPDU.
Result<ShareData> decode_share_data(std::span<const std::uint8_t> body);

// Share control PDUs inside a Send Data Indication: begin, append, finish.
std::size_t begin_share_control(Bytes& out, std::uint16_t pdu_type, std::uint16_t source);
void finish_share_control(Bytes& out, std::size_t start);
std::size_t begin_share_data(Bytes& out, std::uint8_t pdu_type2, std::uint16_t source);
void finish_share_data(Bytes& out, std::size_t start);

struct ControlPdu {
    std::uint16_t action = 0;
    std::uint16_t grant_id = 0;
    std::uint32_t control_id = 0;
};
Result<std::uint16_t> decode_synchronize(std::span<const std::uint8_t> payload);
Result<ControlPdu> decode_control(std::span<const std::uint8_t> payload);
Result<void> decode_font_list(std::span<const std::uint8_t> payload);

// ---- capabilities --------------------------------------------------------------

inline constexpr std::uint16_t CAPSTYPE_GENERAL = 1;
inline constexpr std::uint16_t CAPSTYPE_BITMAP = 2;
inline constexpr std::uint16_t CAPSTYPE_ORDER = 3;
inline constexpr std::uint16_t CAPSTYPE_POINTER = 8;
inline constexpr std::uint16_t CAPSTYPE_SHARE = 9;
inline constexpr std::uint16_t CAPSTYPE_INPUT = 13;
inline constexpr std::uint16_t CAPSTYPE_FONT = 14;
inline constexpr std::uint16_t CAPSTYPE_VIRTUALCHANNEL = 20;
inline constexpr std::uint16_t CAPSETTYPE_MULTIFRAGMENTUPDATE = 26;

inline constexpr std::uint16_t FASTPATH_OUTPUT_SUPPORTED = 0x0001;
inline constexpr std::uint16_t LONG_CREDENTIALS_SUPPORTED = 0x0004;
inline constexpr std::uint16_t NO_BITMAP_COMPRESSION_HDR = 0x0400;

inline constexpr std::uint8_t DRAW_ALLOW_SKIP_ALPHA = 0x08;

inline constexpr std::uint16_t INPUT_FLAG_SCANCODES = 0x0001;
inline constexpr std::uint16_t INPUT_FLAG_MOUSEX = 0x0004;
inline constexpr std::uint16_t INPUT_FLAG_FASTPATH_INPUT = 0x0008;
inline constexpr std::uint16_t INPUT_FLAG_UNICODE = 0x0010;
inline constexpr std::uint16_t INPUT_FLAG_FASTPATH_INPUT2 = 0x0020;
inline constexpr std::uint16_t INPUT_FLAG_MOUSE_RELATIVE = 0x0080;
inline constexpr std::uint16_t INPUT_FLAG_MOUSE_HWHEEL = 0x0100;

struct CapabilitySet {
    std::uint16_t type = 0;
    std::vector<std::uint8_t> data; // without the 4-byte header
};

// What the viewer's Confirm Active says, as the session uses it.
struct ClientCapabilities {
    std::vector<CapabilitySet> sets;
    std::uint16_t general_extra_flags = 0;
    std::uint16_t preferred_bits_per_pixel = 0;
    bool bitmap_compression = false;
    std::uint8_t drawing_flags = 0;
    std::uint16_t input_flags = 0;
    // Absent when the viewer does not reassemble fragmented updates.
    std::optional<std::uint32_t> multifragment_max_request_size;
};

struct DemandActive {
    DesktopSize size;
    std::uint32_t max_request_size = 0;
};

// The body of a Demand Active share control PDU.
void encode_demand_active(Bytes& out, const DemandActive& demand);
// Over the body of a share control PDU of type PDUTYPE_CONFIRMACTIVEPDU.
Result<ClientCapabilities> decode_confirm_active(std::span<const std::uint8_t> body);

// ---- input ------------------------------------------------------------------------

using InputEvent = std::variant<KeyboardEvent, MouseEvent>;

// Over the payload of a slow-path input data PDU.
Result<std::vector<InputEvent>> decode_slow_path_input(std::span<const std::uint8_t> payload);
// Over a whole fast-path input PDU, header included.
Result<std::vector<InputEvent>> decode_fast_path_input(std::span<const std::uint8_t> pdu);

} // namespace rdp
