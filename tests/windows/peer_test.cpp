// The peer check against the system's own TCP table and tokens.
#include "windows_peer.hpp"

#include <windows.h>

#include <chrono>
#include <string>

#include <asio/write.hpp>
#include <gtest/gtest.h>

namespace qhr {
namespace {

using asio::ip::tcp;

struct Loopback {
    asio::io_context io;
    tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};

    tcp::endpoint local() const { return acceptor.local_endpoint(); }

    // The next connection, or a closed socket when none came in time.
    tcp::socket accept_within(std::chrono::seconds limit) {
        tcp::socket accepted(io);
        acceptor.async_accept(accepted, [](const asio::error_code&) {});
        io.run_for(limit);
        return accepted;
    }
};

bool start_process(std::wstring command_line) {
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &info)) {
        return false;
    }
    // A Unix program started by Wine comes without handles.
    if (info.hThread != nullptr) {
        CloseHandle(info.hThread);
    }
    if (info.hProcess != nullptr) {
        CloseHandle(info.hProcess);
    }
    return true;
}

TEST(WindowsPeer, OwnProcessIsAdmitted) {
    Loopback loop;
    tcp::socket client(loop.io);
    client.connect(loop.local());
    tcp::socket accepted = loop.accept_within(std::chrono::seconds(10));
    ASSERT_TRUE(accepted.is_open());
    // Wine names a socket's owner only once the owner has used it, as a
    // viewer does with its first request; the service reads nothing yet.
    char byte = 1;
    asio::write(client, asio::buffer(&byte, 1));
    PeerVerdict verdict = tcp_peer_check(accepted.remote_endpoint(), loop.local());
    EXPECT_TRUE(verdict.allowed) << verdict.reason;
    EXPECT_EQ(verdict.pid, GetCurrentProcessId());
    EXPECT_EQ(peer_refusal_reason(accepted.remote_endpoint(), loop.local()), std::nullopt);
}

TEST(WindowsPeer, OwnTokenHoldsEnabledAdministrators) {
    auto identity = process_token_info(GetCurrentProcessId());
    ASSERT_TRUE(identity) << identity.error().alternate();
    EXPECT_TRUE(identity->user_sid.starts_with("S-1-5-")) << identity->user_sid;
    bool enabled = false;
    for (const auto& [sid, attributes] : identity->groups) {
        enabled = enabled || (sid == ADMINISTRATORS_SID && (attributes & 0x14) == 4);
    }
    EXPECT_TRUE(enabled);
}

// A native Linux program's socket shows in the table with no owner.
TEST(WindowsPeer, LinuxProcessIsRefused) {
    Loopback loop;
    std::wstring command = L"Z:\\bin\\bash -c \"exec 3<>/dev/tcp/127.0.0.1/" +
                           std::to_wstring(loop.local().port()) + L"; read -t 30 <&3\"";
    ASSERT_TRUE(start_process(command)) << GetLastError();
    tcp::socket accepted = loop.accept_within(std::chrono::seconds(20));
    ASSERT_TRUE(accepted.is_open()) << "bash did not connect";
    PeerVerdict verdict = tcp_peer_check(accepted.remote_endpoint(), loop.local());
    EXPECT_FALSE(verdict.allowed);
    EXPECT_EQ(verdict.reason, NO_OWNER);
    EXPECT_EQ(verdict.pid, std::nullopt);
    accepted.close(); // lets bash's read end
}

// Wine keeps an ended process open for a while, so a process id that no
// process has stands for one that ended before its token was read.
TEST(WindowsPeer, MissingProcessTokenCannotBeRead) {
    constexpr std::uint32_t NO_SUCH_PID = 0xFFFFFFF0;
    auto identity = process_token_info(NO_SUCH_PID);
    ASSERT_FALSE(identity);
    EXPECT_EQ(identity.error().message(), "OpenProcess 4294967280");
    ASSERT_NE(identity.error().cause(), nullptr);
    EXPECT_TRUE(identity.error().cause()->message().ends_with("(0x80070057)"))
        << identity.error().alternate();
}

} // namespace
} // namespace qhr
