// The viewer peer check: a loopback connection is admitted only when the
// process at its other end runs as SYSTEM or with the Administrators group
// enabled (on Linux: with effective uid 0).
//
// The platform halves gather the facts (the system's TCP table, the owner's
// token); the decision over them is portable and lives in windows_peer.cpp.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/ip/tcp.hpp>

#include "base/error.hpp"

namespace qhr {

// One ESTABLISHED row of the system's IPv4 connection table.
struct TcpRow {
    std::uint32_t pid = 0;
    // The octets in network order, as the table holds them.
    std::array<std::uint8_t, 4> local_address{};
    std::uint16_t local_port = 0;
    std::array<std::uint8_t, 4> remote_address{};
    std::uint16_t remote_port = 0;

    friend bool operator==(const TcpRow&, const TcpRow&) = default;
};

// What is read of a process's token: the user, then the groups with their
// attributes, in the token's order. The Linux build names accounts "uid N".
struct TokenIdentity {
    std::string user_sid;
    std::vector<std::pair<std::string, std::uint32_t>> groups;
};

struct PeerVerdict {
    std::string reason; // empty when allowed
    std::optional<std::uint32_t> pid;
    bool allowed = false;
};

inline constexpr std::string_view SYSTEM_SID = "S-1-5-18";
inline constexpr std::string_view ADMINISTRATORS_SID = "S-1-5-32-544";
// Linux: the account admitted outright, as process_token_info names it.
inline constexpr std::string_view ROOT_USER = "uid 0";
// SE_GROUP_ENABLED set and SE_GROUP_USE_FOR_DENY_ONLY clear.
inline constexpr std::uint32_t GROUP_STATE_MASK = 0x14;
inline constexpr std::uint32_t GROUP_ENABLED = 0x4;

inline constexpr int TCP_TABLE_MAX_CALLS = 8;
inline constexpr std::uint32_t ERROR_INSUFFICIENT_BUFFER_CODE = 122;

// The reason a closed, unknown or ambiguous connection is refused with.
inline constexpr std::string_view NO_OWNER = "no process owns its end (it closed already)";

using TokenReader = std::function<Result<TokenIdentity>(std::uint32_t pid)>;

// The decision over gathered facts. `table` is what tcp_table gave; `read_token`
// is called at most once, for the connection's unique owner; `system_user` is
// the account admitted whatever its groups.
PeerVerdict decide_peer(const Result<std::vector<TcpRow>>& table,
                        const asio::ip::tcp::endpoint& peer, const asio::ip::tcp::endpoint& local,
                        const TokenReader& read_token, std::string_view system_user = SYSTEM_SID);

// Nothing when allowed; the reason, after "process {pid}: " when the owner is
// known, when refused.
std::optional<std::string> refusal_text(const PeerVerdict& verdict);

// One call of the system's table query: fills the buffer of `*size` bytes, or
// sets `*size` to what it needs; gives the system's result code.
using TcpTableCall = std::function<std::uint32_t(void* buffer, std::uint32_t* size)>;

// Reads the table through `call`, asking again with the reported size while it
// grows, at most TCP_TABLE_MAX_CALLS times; keeps the ESTABLISHED rows.
Result<std::vector<TcpRow>> read_tcp_table(const TcpTableCall& call);

// The ESTABLISHED rows of a MIB_TCPTABLE_OWNER_PID of `bytes`.
Result<std::vector<TcpRow>> parse_tcp_table(std::span<const std::byte> bytes);

// ---- platform halves ---------------------------------------------------------

// The system's IPv4 connection table with owning process ids, ESTABLISHED rows
// only. On Linux a row is given once for each process holding its socket, or
// once with pid 0 when none does.
Result<std::vector<TcpRow>> tcp_table();

// The identity of the process's token (Linux: its effective uid, read now).
Result<TokenIdentity> process_token_info(std::uint32_t pid);

// The full check for an accepted connection: `peer` is the viewer's end as the
// accept gave it, `local` the listener's own address.
PeerVerdict tcp_peer_check(const asio::ip::tcp::endpoint& peer,
                           const asio::ip::tcp::endpoint& local);

// What the service's accept loop asks: nothing admits, a text refuses.
std::optional<std::string> peer_refusal_reason(const asio::ip::tcp::endpoint& peer,
                                               const asio::ip::tcp::endpoint& local);

} // namespace qhr
