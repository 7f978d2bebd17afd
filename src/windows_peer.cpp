// The viewer peer check's decision and the reading of the connection table,
// shared by both builds.
#include "windows_peer.hpp"

#include <algorithm>

namespace qhr {

namespace {

constexpr std::uint32_t TCP_STATE_ESTABLISHED = 5;
constexpr std::size_t TABLE_ROW_BYTES = 24;

struct Endpoint4 {
    std::array<std::uint8_t, 4> address;
    std::uint16_t port;
};

std::optional<Endpoint4> ipv4(const asio::ip::tcp::endpoint& endpoint) {
    if (!endpoint.address().is_v4()) {
        return std::nullopt;
    }
    return Endpoint4{endpoint.address().to_v4().to_bytes(), endpoint.port()};
}

// The connecting process's own socket: its local end is the viewer's address,
// its remote end the listener. The service's accepted socket is the mirror
// image and never matches.
bool is_peer_row(const TcpRow& row, const Endpoint4& peer, const Endpoint4& local) {
    return row.local_address == peer.address && row.local_port == peer.port &&
           row.remote_address == local.address && row.remote_port == local.port;
}

bool admits(const TokenIdentity& identity, std::string_view system_user) {
    if (identity.user_sid == system_user) {
        return true;
    }
    for (const auto& [sid, attributes] : identity.groups) {
        if (sid == ADMINISTRATORS_SID && (attributes & GROUP_STATE_MASK) == GROUP_ENABLED) {
            return true;
        }
    }
    return false;
}

PeerVerdict refused(std::string reason, std::optional<std::uint32_t> pid = std::nullopt) {
    return PeerVerdict{std::move(reason), pid, false};
}

std::uint32_t u32_at(std::span<const std::byte> bytes, std::size_t at) {
    return std::to_integer<std::uint32_t>(bytes[at]) |
           (std::to_integer<std::uint32_t>(bytes[at + 1]) << 8) |
           (std::to_integer<std::uint32_t>(bytes[at + 2]) << 16) |
           (std::to_integer<std::uint32_t>(bytes[at + 3]) << 24);
}

std::array<std::uint8_t, 4> octets_at(std::span<const std::byte> bytes, std::size_t at) {
    return {std::to_integer<std::uint8_t>(bytes[at]), std::to_integer<std::uint8_t>(bytes[at + 1]),
            std::to_integer<std::uint8_t>(bytes[at + 2]),
            std::to_integer<std::uint8_t>(bytes[at + 3])};
}

// The table keeps a port in network order in the low 16 bits of its field.
std::uint16_t port_at(std::span<const std::byte> bytes, std::size_t at) {
    std::uint32_t field = u32_at(bytes, at);
    return static_cast<std::uint16_t>(((field & 0xFF) << 8) | ((field >> 8) & 0xFF));
}

} // namespace

PeerVerdict decide_peer(const Result<std::vector<TcpRow>>& table,
                        const asio::ip::tcp::endpoint& peer, const asio::ip::tcp::endpoint& local,
                        const TokenReader& read_token, std::string_view system_user) {
    if (!table) {
        return refused(fmt::format("the TCP table could not be read: {:#}", table.error()));
    }
    std::optional<Endpoint4> peer4 = ipv4(peer);
    std::optional<Endpoint4> local4 = ipv4(local);
    if (!peer4 || !local4) {
        return refused(std::string(NO_OWNER));
    }

    const TcpRow* found = nullptr;
    for (const TcpRow& row : *table) {
        if (!is_peer_row(row, *peer4, *local4)) {
            continue;
        }
        if (found == nullptr) {
            found = &row;
        } else if (row.pid != found->pid) {
            return refused(std::string(NO_OWNER));
        }
    }
    if (found == nullptr || found->pid == 0) {
        return refused(std::string(NO_OWNER));
    }

    std::uint32_t pid = found->pid;
    Result<TokenIdentity> identity = read_token(pid);
    if (!identity) {
        return refused(fmt::format("its program's token could not be read: {:#}", identity.error()),
                       pid);
    }
    if (admits(*identity, system_user)) {
        return PeerVerdict{{}, pid, true};
    }
    return refused(fmt::format("its program runs as {} without Administrators", identity->user_sid),
                   pid);
}

std::optional<std::string> refusal_text(const PeerVerdict& verdict) {
    if (verdict.allowed) {
        return std::nullopt;
    }
    if (verdict.pid) {
        return fmt::format("process {}: {}", *verdict.pid, verdict.reason);
    }
    return verdict.reason;
}

std::optional<std::string> peer_refusal_reason(const asio::ip::tcp::endpoint& peer,
                                               const asio::ip::tcp::endpoint& local) {
    return refusal_text(tcp_peer_check(peer, local));
}

Result<std::vector<TcpRow>> parse_tcp_table(std::span<const std::byte> bytes) {
    if (bytes.size() < 4) {
        return fail("GetExtendedTcpTable: the table is shorter than its count");
    }
    std::uint32_t count = u32_at(bytes, 0);
    if (count > (bytes.size() - 4) / TABLE_ROW_BYTES) {
        return fail("GetExtendedTcpTable: the table is shorter than its count");
    }
    std::vector<TcpRow> rows;
    for (std::uint32_t i = 0; i < count; ++i) {
        std::size_t at = 4 + i * TABLE_ROW_BYTES;
        if (u32_at(bytes, at) != TCP_STATE_ESTABLISHED) {
            continue;
        }
        rows.push_back(TcpRow{
            .pid = u32_at(bytes, at + 20),
            .local_address = octets_at(bytes, at + 4),
            .local_port = port_at(bytes, at + 8),
            .remote_address = octets_at(bytes, at + 12),
            .remote_port = port_at(bytes, at + 16),
        });
    }
    return rows;
}

Result<std::vector<TcpRow>> read_tcp_table(const TcpTableCall& call) {
    // 8-byte words keep the buffer zero-filled and aligned for the table's rows.
    std::vector<std::uint64_t> buffer(1);
    std::uint32_t size = 0;
    for (int calls = 0; calls < TCP_TABLE_MAX_CALLS; ++calls) {
        std::uint32_t asked = size;
        std::uint32_t result = call(buffer.data(), &size);
        if (result == 0) {
            std::size_t filled = std::min<std::size_t>(asked, buffer.size() * 8);
            return parse_tcp_table(std::as_bytes(std::span(buffer)).first(filled));
        }
        if (result != ERROR_INSUFFICIENT_BUFFER_CODE) {
            return failf("GetExtendedTcpTable: error {}", result);
        }
        buffer = std::vector<std::uint64_t>(std::max<std::size_t>(1, (std::size_t{size} + 7) / 8));
    }
    return fail("GetExtendedTcpTable: the table kept growing");
}

} // namespace qhr
