// The peer check's Linux stand-in over real loopback connections.
#include "windows_peer.hpp"

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace qhr {
namespace {

using asio::ip::tcp;

constexpr uid_t NOBODY = 65534;

// A listener on 127.0.0.1 and a free port.
struct Loopback {
    asio::io_context io;
    tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};

    tcp::endpoint local() const { return acceptor.local_endpoint(); }
    tcp::socket accept() { return acceptor.accept(); }
};

// Closes the write end to let a waiting child go.
struct ChildGate {
    int ready[2];
    int done[2];
    ChildGate() {
        EXPECT_EQ(::pipe(ready), 0);
        EXPECT_EQ(::pipe(done), 0);
    }
    // In the child: tell the parent, then wait until it closes its end.
    [[noreturn]] void signal_and_wait() {
        ::close(ready[0]);
        ::close(done[1]);
        char byte = 1;
        (void)!::write(ready[1], &byte, 1);
        (void)!::read(done[0], &byte, 1);
        ::_exit(0);
    }
    // In the parent: true once the child signalled.
    bool wait_ready() {
        ::close(ready[1]);
        ::close(done[0]);
        char byte = 0;
        bool ok = ::read(ready[0], &byte, 1) == 1;
        ::close(ready[0]);
        return ok;
    }
    void release(pid_t child) {
        ::close(done[1]);
        int status = 0;
        ::waitpid(child, &status, 0);
    }
};

int connect_to(const tcp::endpoint& to) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(to.port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        return -1;
    }
    return fd;
}

TEST(LinuxPeer, RootProcessIsAdmitted) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root";
    }
    Loopback loop;
    tcp::socket client(loop.io);
    client.connect(loop.local());
    tcp::socket accepted = loop.accept();
    PeerVerdict verdict = tcp_peer_check(accepted.remote_endpoint(), loop.local());
    EXPECT_TRUE(verdict.allowed) << verdict.reason;
    EXPECT_EQ(verdict.pid, static_cast<std::uint32_t>(::getpid()));
    EXPECT_EQ(peer_refusal_reason(accepted.remote_endpoint(), loop.local()), std::nullopt);
}

TEST(LinuxPeer, NonRootProcessIsRefusedWithItsUid) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to start a process as nobody";
    }
    Loopback loop;
    ChildGate gate;
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(NOBODY) != 0 || ::setuid(NOBODY) != 0 ||
            connect_to(loop.local()) < 0) {
            ::_exit(1);
        }
        gate.signal_and_wait();
    }
    ASSERT_TRUE(gate.wait_ready());
    tcp::socket accepted = loop.accept();
    auto reason = peer_refusal_reason(accepted.remote_endpoint(), loop.local());
    gate.release(child);
    EXPECT_EQ(
        reason,
        fmt::format("process {}: its program runs as uid 65534 without Administrators", child));
}

TEST(LinuxPeer, SocketHeldByTwoProcessesIsRefused) {
    Loopback loop;
    tcp::socket client(loop.io);
    client.connect(loop.local());
    tcp::socket accepted = loop.accept();
    ChildGate gate;
    pid_t child = ::fork(); // the child holds the client socket too
    ASSERT_GE(child, 0);
    if (child == 0) {
        gate.signal_and_wait();
    }
    ASSERT_TRUE(gate.wait_ready());
    PeerVerdict verdict = tcp_peer_check(accepted.remote_endpoint(), loop.local());
    gate.release(child);
    EXPECT_FALSE(verdict.allowed);
    EXPECT_EQ(verdict.reason, NO_OWNER);
    EXPECT_EQ(verdict.pid, std::nullopt);
}

TEST(LinuxPeer, ClosedClientIsRefused) {
    Loopback loop;
    tcp::socket client(loop.io);
    client.connect(loop.local());
    tcp::socket accepted = loop.accept();
    client.close();
    EXPECT_EQ(peer_refusal_reason(accepted.remote_endpoint(), loop.local()), NO_OWNER);
}

TEST(LinuxPeer, EndedProcessHasNoIdentity) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::_exit(0);
    }
    ::waitpid(child, nullptr, 0);
    auto identity = process_token_info(static_cast<std::uint32_t>(child));
    ASSERT_FALSE(identity);
    EXPECT_EQ(identity.error().alternate(),
              fmt::format("/proc/{}/status: No such file or directory (os error 2)", child));
}

// The real uid stays root here: only the effective one may count.
TEST(LinuxPeer, IdentityIsTheEffectiveUid) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to change the effective uid";
    }
    ChildGate gate;
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::seteuid(NOBODY) != 0) {
            ::_exit(1);
        }
        gate.signal_and_wait();
    }
    ASSERT_TRUE(gate.wait_ready());
    auto identity = process_token_info(static_cast<std::uint32_t>(child));
    gate.release(child);
    ASSERT_TRUE(identity) << identity.error().alternate();
    EXPECT_EQ(identity->user_sid, "uid 65534");
}

} // namespace
} // namespace qhr
