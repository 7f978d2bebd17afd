// The server side of the RDP connection sequence, free of I/O: it names the
// PDU it waits for and steps with one PDU into a write buffer. The runner
// does the TLS handshake and the credential check when the sequence stops
// at them.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string_view>
#include <variant>
#include <vector>

#include "rdp/hint.hpp"
#include "rdp/pdu.hpp"

namespace rdp {

inline constexpr std::uint16_t SERVER_CHANNEL_ID = 1002;
inline constexpr std::uint16_t IO_CHANNEL_ID = 1003;

enum class AcceptorState {
    connection_request,
    negotiation_refused,
    tls_upgrade,
    mcs_connect_initial,
    erect_domain,
    attach_user,
    channel_join,
    credential_check,
    license,
    demand_active,
    confirm_active,
    // The viewer's synchronize, control cooperate, control request and font
    // list, in any order.
    finalization,
    active,
};

std::string_view state_name(AcceptorState state);

// What the connection sequence settled, for the session.
struct ConnectionResult {
    std::uint16_t user_id = 0;
    DesktopSize size;
    ClientData client;
    ClientCapabilities capabilities;
    std::uint32_t info_flags = 0; // the client info's flags
};

class Acceptor final : public Sequence {
public:
    // `max_request_size` is what the server offers for fragmented updates.
    explicit Acceptor(std::uint32_t max_request_size);

    AcceptorState state() const { return state_; }
    const PduHint* next_pdu_hint() const override;
    std::string_view state_name() const override { return rdp::state_name(state_); }
    Result<std::optional<std::size_t>> step(std::span<const std::uint8_t> input,
                                            Bytes& out) override;
    Result<std::optional<std::size_t>> step_no_input(Bytes& out) override;

    // The runner's part: the TLS handshake is done.
    void tls_established();
    // The viewer's credentials, once the client info has come; taken once.
    std::optional<Credentials> take_credentials();
    // The sign-in was accepted: the sequence goes on with the desktop's size.
    void credentials_accepted(DesktopSize size);

    bool is_active() const { return state_ == AcceptorState::active; }
    const ConnectionResult& result() const { return result_; }

private:
    Result<std::optional<std::size_t>> on_connection_request(std::span<const std::uint8_t> pdu,
                                                             Bytes& out);
    Result<std::optional<std::size_t>> on_connect_initial(std::span<const std::uint8_t> pdu,
                                                          Bytes& out);
    Result<std::optional<std::size_t>> on_domain_pdu(std::span<const std::uint8_t> pdu, Bytes& out);
    Result<std::optional<std::size_t>> on_share_pdu(std::span<const std::uint8_t> data, Bytes& out);

    std::uint32_t max_request_size_;
    AcceptorState state_ = AcceptorState::connection_request;
    SlowPathHint hint_;
    std::uint32_t requested_protocols_ = 0;
    std::vector<std::uint16_t> static_channels_;
    std::set<std::uint16_t> joined_;
    std::uint8_t finalization_ = 0; // the viewer's finalization PDUs that have come
    std::optional<Credentials> credentials_;
    ConnectionResult result_;
};

// A data PDU of the server's on the I/O channel, carrying `payload`; refused
// when longer than one Send Data Indication carries.
Result<void> encode_server_data_pdu(Bytes& out, std::uint8_t pdu_type2,
                                    std::span<const std::uint8_t> payload);

// Server PDUs outside the connection sequence.
Result<void> encode_set_error_info(Bytes& out, std::uint16_t user_id, std::uint32_t error_info);
inline constexpr std::uint32_t ERRINFO_SERVER_DENIED_CONNECTION = 0x00000007;

// What a viewer's PDU in the session asks for.
struct SessionInput {
    std::vector<InputEvent> events;
};
struct SessionShutdown {};   // the viewer asks to end the session
struct SessionDisconnect {}; // the viewer has left
struct SessionIgnored {};
using SessionPdu = std::variant<SessionInput, SessionShutdown, SessionDisconnect, SessionIgnored>;

Result<SessionPdu> decode_session_pdu(PduKind kind, std::span<const std::uint8_t> pdu);

} // namespace rdp
