// The peer decision over made-up tables and tokens, and the reading of the
// connection table through a scripted system call.
#include "windows_peer.hpp"

#include <cstring>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qhr {
namespace {

using asio::ip::make_address;
using Endpoint = asio::ip::tcp::endpoint;

constexpr std::array<std::uint8_t, 4> LOOPBACK{127, 0, 0, 1};
constexpr std::uint16_t VIEWER_PORT = 50123;
constexpr std::uint16_t LISTENER_PORT = 3390;
constexpr std::uint32_t VIEWER_PID = 4242;
constexpr std::uint32_t SERVICE_PID = 8;

const Endpoint VIEWER{make_address("127.0.0.1"), VIEWER_PORT};
const Endpoint LISTENER{make_address("127.0.0.1"), LISTENER_PORT};

// The viewer's own socket: local end the viewer's, remote end the listener.
TcpRow viewer_row(std::uint32_t pid) {
    return TcpRow{pid, LOOPBACK, VIEWER_PORT, LOOPBACK, LISTENER_PORT};
}
// The service's accepted socket, the mirror image of the viewer's.
TcpRow service_row() {
    return TcpRow{SERVICE_PID, LOOPBACK, LISTENER_PORT, LOOPBACK, VIEWER_PORT};
}

const std::string USER = "S-1-5-21-1-2-3-1001";

TokenIdentity user_with_administrators(std::uint32_t attributes) {
    return TokenIdentity{USER, {{"S-1-1-0", 7}, {std::string(ADMINISTRATORS_SID), attributes}}};
}

struct DecisionCase {
    const char* name;
    Result<std::vector<TcpRow>> table;
    Endpoint peer = VIEWER;
    // Tokens by pid; a pid missing here must not be read.
    std::map<std::uint32_t, Result<TokenIdentity>> tokens;
    std::optional<std::string> refusal; // what peer_refusal_reason would give
    std::optional<std::uint32_t> pid;
};

std::vector<DecisionCase> decision_cases() {
    const auto system = TokenIdentity{std::string(SYSTEM_SID), {}};
    const std::string no_owner(NO_OWNER);
    return {
        {"system_admitted",
         std::vector{service_row(), viewer_row(VIEWER_PID)},
         VIEWER,
         {{VIEWER_PID, system}},
         std::nullopt,
         VIEWER_PID},
        {"enabled_administrators_admitted",
         std::vector{viewer_row(VIEWER_PID)},
         VIEWER,
         {{VIEWER_PID, user_with_administrators(0xF)}},
         std::nullopt,
         VIEWER_PID},
        {"deny_only_administrators_refused",
         std::vector{viewer_row(VIEWER_PID)},
         VIEWER,
         {{VIEWER_PID, user_with_administrators(0x10)}},
         "process 4242: its program runs as S-1-5-21-1-2-3-1001 without Administrators",
         VIEWER_PID},
        {"enabled_but_deny_only_refused",
         std::vector{viewer_row(VIEWER_PID)},
         VIEWER,
         {{VIEWER_PID, user_with_administrators(0x14)}},
         "process 4242: its program runs as S-1-5-21-1-2-3-1001 without Administrators",
         VIEWER_PID},
        {"disabled_administrators_refused",
         std::vector{viewer_row(VIEWER_PID)},
         VIEWER,
         {{VIEWER_PID, user_with_administrators(0x3)}},
         "process 4242: its program runs as S-1-5-21-1-2-3-1001 without Administrators",
         VIEWER_PID},
        {"same_pid_twice_admitted",
         std::vector{viewer_row(VIEWER_PID), service_row(), viewer_row(VIEWER_PID)},
         VIEWER,
         {{VIEWER_PID, system}},
         std::nullopt,
         VIEWER_PID},
        // The service's own row would be admitted as SYSTEM if it were taken.
        {"service_row_never_taken",
         std::vector{service_row()},
         VIEWER,
         {{SERVICE_PID, system}},
         no_owner,
         std::nullopt},
        {"row_to_another_listener_port_not_taken",
         std::vector{TcpRow{VIEWER_PID, LOOPBACK, VIEWER_PORT, LOOPBACK, 3391}},
         VIEWER,
         {},
         no_owner,
         std::nullopt},
        {"row_from_another_address_not_taken",
         std::vector{TcpRow{VIEWER_PID, {127, 0, 0, 2}, VIEWER_PORT, LOOPBACK, LISTENER_PORT}},
         VIEWER,
         {},
         no_owner,
         std::nullopt},
        {"no_row", std::vector<TcpRow>{}, VIEWER, {}, no_owner, std::nullopt},
        {"pid_zero", std::vector{viewer_row(0)}, VIEWER, {}, no_owner, std::nullopt},
        {"two_rows_with_different_pids",
         std::vector{viewer_row(VIEWER_PID), viewer_row(VIEWER_PID + 1)},
         VIEWER,
         {},
         no_owner,
         std::nullopt},
        {"later_row_with_pid_zero",
         std::vector{viewer_row(VIEWER_PID), viewer_row(0)},
         VIEWER,
         {},
         no_owner,
         std::nullopt},
        {"ipv6_peer",
         std::vector{viewer_row(VIEWER_PID)},
         Endpoint{make_address("::1"), VIEWER_PORT},
         {},
         no_owner,
         std::nullopt},
        {"ipv4_mapped_ipv6_peer",
         std::vector{viewer_row(VIEWER_PID)},
         Endpoint{make_address("::ffff:127.0.0.1"), VIEWER_PORT},
         {},
         no_owner,
         std::nullopt},
        // A failed table read is reported before the address family is looked at.
        {"table_kept_growing",
         std::unexpected(Error("GetExtendedTcpTable: the table kept growing")),
         Endpoint{make_address("::1"), VIEWER_PORT},
         {},
         "the TCP table could not be read: GetExtendedTcpTable: the table kept growing",
         std::nullopt},
        {"owner_ended_before_its_token_was_read",
         std::vector{viewer_row(VIEWER_PID)},
         VIEWER,
         {{VIEWER_PID, std::unexpected(Error("OpenProcess 4242",
                                             Error("The parameter is incorrect (0x80070057)")))}},
         "process 4242: its program's token could not be read: OpenProcess 4242: The parameter "
         "is incorrect (0x80070057)",
         VIEWER_PID},
    };
}

void PrintTo(const DecisionCase& c, std::ostream* out) {
    *out << c.name;
}

class Decision : public testing::TestWithParam<DecisionCase> {};

TEST_P(Decision, GivesTheRefusalTable) {
    const DecisionCase& c = GetParam();
    std::vector<std::uint32_t> read;
    TokenReader reader = [&](std::uint32_t pid) -> Result<TokenIdentity> {
        read.push_back(pid);
        auto found = c.tokens.find(pid);
        if (found == c.tokens.end()) {
            ADD_FAILURE() << "token of " << pid << " read";
            return fail("unexpected");
        }
        return found->second;
    };
    PeerVerdict verdict = decide_peer(c.table, c.peer, LISTENER, reader);
    EXPECT_EQ(refusal_text(verdict), c.refusal);
    EXPECT_EQ(verdict.allowed, !c.refusal.has_value());
    EXPECT_EQ(verdict.pid, c.pid);
    EXPECT_EQ(verdict.reason.empty(), verdict.allowed);
    EXPECT_LE(read.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Peer, Decision, testing::ValuesIn(decision_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Decision, SystemUserIsTheGivenOne) {
    std::vector<TcpRow> table{viewer_row(VIEWER_PID)};
    TokenReader root = [](std::uint32_t) -> Result<TokenIdentity> {
        return TokenIdentity{"uid 0", {}};
    };
    EXPECT_TRUE(decide_peer(table, VIEWER, LISTENER, root, ROOT_USER).allowed);
    EXPECT_EQ(refusal_text(decide_peer(table, VIEWER, LISTENER, root)),
              "process 4242: its program runs as uid 0 without Administrators");
}

// ---- the table read through a scripted GetExtendedTcpTable -----------------

struct RawRow {
    std::uint32_t state;
    std::array<std::uint8_t, 4> local;
    std::uint16_t local_port;
    std::array<std::uint8_t, 4> remote;
    std::uint16_t remote_port;
    std::uint32_t pid;
};

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
}

// A MIB_TCPTABLE_OWNER_PID as the system lays it out: ports in network order
// in the low 16 bits of their field, the upper bytes left as noise.
std::vector<std::uint8_t> table_bytes(const std::vector<RawRow>& rows) {
    std::vector<std::uint8_t> out;
    put_u32(out, static_cast<std::uint32_t>(rows.size()));
    for (const RawRow& r : rows) {
        put_u32(out, r.state);
        out.insert(out.end(), r.local.begin(), r.local.end());
        put_u32(out, 0xABCD0000u | static_cast<std::uint32_t>((r.local_port >> 8) |
                                                              ((r.local_port & 0xFF) << 8)));
        out.insert(out.end(), r.remote.begin(), r.remote.end());
        put_u32(out,
                static_cast<std::uint32_t>((r.remote_port >> 8) | ((r.remote_port & 0xFF) << 8)));
        put_u32(out, r.pid);
    }
    return out;
}

// Answers like the system: too small a size gets the size needed and 122.
struct ScriptedTable {
    explicit ScriptedTable(std::vector<std::uint8_t> bytes, std::size_t grow = 0)
        : table(std::move(bytes)), grow_per_call(grow) {}

    std::vector<std::uint8_t> table;
    std::size_t grow_per_call;
    std::vector<std::uint32_t> sizes_asked;

    std::uint32_t operator()(void* buffer, std::uint32_t* size) {
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(buffer) % 8, 0u);
        sizes_asked.push_back(*size);
        table.resize(table.size() + grow_per_call);
        if (*size < table.size()) {
            *size = static_cast<std::uint32_t>(table.size());
            return ERROR_INSUFFICIENT_BUFFER_CODE;
        }
        std::memcpy(buffer, table.data(), table.size());
        *size = static_cast<std::uint32_t>(table.size());
        return 0;
    }
};

TEST(TcpTable, KeepsEstablishedRowsWithPortsSwapped) {
    ScriptedTable script{table_bytes({
        {5, LOOPBACK, 50123, LOOPBACK, 3390, 4242},
        {2, {0, 0, 0, 0}, 3390, {0, 0, 0, 0}, 0, 8}, // listening
        {5, {10, 1, 2, 3}, 443, {192, 168, 0, 9}, 61000, 77},
    })};
    auto rows = read_tcp_table(std::ref(script));
    ASSERT_TRUE(rows) << rows.error().alternate();
    EXPECT_THAT(*rows,
                testing::ElementsAre(TcpRow{4242, LOOPBACK, 50123, LOOPBACK, 3390},
                                     TcpRow{77, {10, 1, 2, 3}, 443, {192, 168, 0, 9}, 61000}));
    // 76 bytes: asked for again with the size as reported, not rounded up.
    EXPECT_THAT(script.sizes_asked, testing::ElementsAre(0u, 76u));
}

TEST(TcpTable, GivesUpAfterEightCallsOfAGrowingTable) {
    ScriptedTable script(table_bytes({}), 24);
    auto rows = read_tcp_table(std::ref(script));
    ASSERT_FALSE(rows);
    EXPECT_EQ(rows.error().alternate(), "GetExtendedTcpTable: the table kept growing");
    EXPECT_EQ(script.sizes_asked.size(), 8u);
}

TEST(TcpTable, OtherResultsFailAtOnce) {
    int calls = 0;
    auto rows = read_tcp_table([&](void*, std::uint32_t*) -> std::uint32_t {
        ++calls;
        return 87;
    });
    ASSERT_FALSE(rows);
    EXPECT_EQ(rows.error().alternate(), "GetExtendedTcpTable: error 87");
    EXPECT_EQ(calls, 1);
}

// A count that claims more rows than were written is never read past the end.
TEST(TcpTable, CountBeyondTheBufferFails) {
    std::vector<std::uint8_t> bytes = table_bytes({{5, LOOPBACK, 1, LOOPBACK, 2, 3}});
    bytes[0] = 2;
    auto rows = parse_tcp_table(std::as_bytes(std::span(bytes)));
    ASSERT_FALSE(rows);
    EXPECT_EQ(rows.error().alternate(), "GetExtendedTcpTable: the table is shorter than its count");
}

} // namespace
} // namespace qhr
