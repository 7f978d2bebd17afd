// The Linux stand-ins: socket files as pipes, the X display's owner as the
// console user, and the helper started as that account.
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>

#include "pipes_test_support.hpp"
#include "windows_pipes.hpp"

namespace qhr {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

constexpr uid_t NOBODY = 65534;

struct TempDir {
    fs::path path;
    explicit TempDir(mode_t mode) {
        std::string pattern = (fs::temp_directory_path() / "qhr-pipes-XXXXXX").string();
        path = ::mkdtemp(pattern.data());
        ::chmod(path.c_str(), mode);
    }
    ~TempDir() { fs::remove_all(path); }
};

TEST(LinuxPipes, PathThatExistsIsRefused) {
    TempDir dir(0700);
    std::string sid = test::own_console_user().sid;
    fs::path file = dir.path / "quorssh-host-rdp-frames-0";
    std::ofstream(file) << "kept";
    fs::path link = dir.path / "quorssh-host-rdp-frames-1";
    fs::path target = dir.path / "target";
    fs::create_symlink(target, link);

    for (const fs::path& taken : {file, link}) {
        auto pipe = create_pipe(taken.string(), true, sid);
        ASSERT_FALSE(pipe) << taken;
        EXPECT_EQ(pipe.error().message(),
                  fmt::format("the pipe {} (made by another process first?)", taken.string()));
        EXPECT_THAT(pipe.error().cause()->message(),
                    HasSubstr(fmt::format("(os error {})", EADDRINUSE)));
    }
    std::ifstream in(file);
    std::string kept;
    in >> kept;
    EXPECT_EQ(kept, "kept");
    EXPECT_FALSE(fs::exists(target));
    // A path that cannot fit a socket's address is refused, not cut short.
    auto long_name = create_pipe((dir.path / std::string(200, 'x')).string(), true, sid);
    ASSERT_FALSE(long_name);
    EXPECT_THAT(long_name.error().alternate(),
                HasSubstr(fmt::format("(os error {})", ENAMETOOLONG)));
}

TEST(LinuxPipes, SocketFileIsPrivateUntilTheOneAccept) {
    std::string name = unique_pipe_name("frames");
    auto pipe = create_pipe(name, true, test::own_console_user().sid);
    ASSERT_TRUE(pipe) << pipe.error().alternate();
    struct stat st {};
    ASSERT_EQ(::lstat(name.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, ::geteuid());

    auto client = open_pipe_end(name, true);
    ASSERT_TRUE(client) << client.error().alternate();
    auto taken = accept_helper_client(std::move(*pipe), current_process_id(), false, 0);
    ASSERT_TRUE(taken) << taken.error().alternate();
    // Gone at once: no second client can queue up behind the first.
    EXPECT_NE(::lstat(name.c_str(), &st), 0);

    // A pipe dropped unaccepted takes its file with it.
    std::string unused = unique_pipe_name("input");
    ASSERT_TRUE(create_pipe(unused, false, test::own_console_user().sid));
    EXPECT_NE(::lstat(unused.c_str(), &st), 0);
}

TEST(LinuxPipes, ClientOutsideTheHelpersSessionIsRefused) {
    if (::getsid(0) == ::getpid()) {
        GTEST_SKIP() << "this test process leads its own session";
    }
    std::string name = unique_pipe_name("ask");
    auto pipe = create_pipe(name, false, test::own_console_user().sid);
    ASSERT_TRUE(pipe) << pipe.error().alternate();
    auto client = open_pipe_end(name, false);
    ASSERT_TRUE(client) << client.error().alternate();
    // The right process, but not the leader of its session, as a helper is.
    auto taken = accept_helper_client(std::move(*pipe), current_process_id(), true, 0);
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().alternate(),
              fmt::format("the pipe was opened from session {}, not the helper's ({}): refused",
                          ::getsid(0), ::getpid()));
    std::uint8_t buffer[4];
    auto n = client->read(buffer);
    EXPECT_TRUE(!n || *n == 0);
}

TEST(LinuxPipes, NoConsoleWithoutADisplay) {
    ::setenv("DISPLAY", ":4000000000", 1);
    EXPECT_EQ(console_session_id(), NO_CONSOLE_SESSION);
    ::unsetenv("DISPLAY");
    EXPECT_EQ(console_session_id(), NO_CONSOLE_SESSION);
    auto user = console_user_token();
    ASSERT_FALSE(user);
    EXPECT_EQ(user.error().alternate(), "nobody's session is at the console");
}

// On a kernel without pidfd_open (before 5.3) the started helper could not be
// watched: it is ended and reaped before the error is given.
TEST(LinuxPipes, HelperWithoutAProcessHandleIsEndedAndReaped) {
    pid_t tester = ::fork();
    ASSERT_GE(tester, 0);
    if (tester == 0) {
        sock_filter no_pidfd[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_pidfd_open, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        sock_fprog program{static_cast<unsigned short>(std::size(no_pidfd)), no_pidfd};
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
            ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
            ::_exit(10);
        }
        auto started = create_helper_process(test::own_console_user(), "/bin/sleep", "60");
        if (started) {
            ::_exit(11);
        }
        if (started.error().alternate() !=
            fmt::format("pidfd_open: {} (os error {})", std::strerror(ENOSYS), ENOSYS)) {
            ::_exit(12);
        }
        // No child left, running or unreaped.
        ::_exit(::waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD ? 0 : 13);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(tester, &status, 0), tester);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(LinuxPipes, UnreadableExitCode) {
    OsHandle not_a_process(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    EXPECT_EQ(wait_exit_code(not_a_process), UNREADABLE_EXIT_CODE);
}

// An Xvfb run by nobody: its socket makes nobody the console user.
class NobodysDisplay : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root to run a display as another account";
        }
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        server_ = ::fork();
        ASSERT_GE(server_, 0);
        if (server_ == 0) {
            ::close(ready[0]);
            if (::setgid(NOBODY) != 0 || ::setuid(NOBODY) != 0) {
                ::_exit(126);
            }
            std::string fd = std::to_string(ready[1]);
            ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0",
                     "64x64x24", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(ready[1]);
        char text[32] = {};
        std::size_t got = 0;
        while (got < sizeof text - 1) {
            ssize_t n = ::read(ready[0], text + got, sizeof text - 1 - got);
            if (n <= 0 || std::memchr(text, '\n', got + static_cast<std::size_t>(n)) != nullptr) {
                got += n > 0 ? static_cast<std::size_t>(n) : 0;
                break;
            }
            got += static_cast<std::size_t>(n);
        }
        ::close(ready[0]);
        ASSERT_GT(got, 0u) << "Xvfb did not start";
        display_ = static_cast<std::uint32_t>(std::stoul(text));
        ::setenv("DISPLAY", fmt::format(":{}", display_).c_str(), 1);
        ::setenv("TMPDIR", "/tmp", 1);
    }
    void TearDown() override {
        if (server_ > 0) {
            ::kill(server_, SIGTERM);
            ::waitpid(server_, nullptr, 0);
        }
    }
    pid_t server_ = -1;
    std::uint32_t display_ = 0;
};

TEST_F(NobodysDisplay, HelperRunsAsTheDisplaysOwner) {
    EXPECT_EQ(console_session_id(), display_);
    auto user = console_user_token();
    ASSERT_TRUE(user) << user.error().alternate();
    EXPECT_EQ(user->sid, fmt::format("S-1-22-1-{}", NOBODY));
    EXPECT_EQ(user->session, display_);

    std::string name = unique_pipe_name("frames");
    auto pipe = create_pipe(name, true, user->sid);
    ASSERT_TRUE(pipe) << pipe.error().alternate();
    struct stat st {};
    ASSERT_EQ(::lstat(name.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, NOBODY);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // A third account may not open it.
    pid_t other = ::fork();
    ASSERT_GE(other, 0);
    if (other == 0) {
        if (::setgid(1) != 0 || ::setuid(1) != 0) {
            ::_exit(126);
        }
        auto end = open_pipe_end(name, true);
        ::_exit(!end && end.error().message().ends_with(fmt::format("(os error {})", EACCES)) ? 0
                                                                                              : 1);
    }
    int status = 0;
    ::waitpid(other, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    // The helper's program where nobody may run it, and a file it may write.
    TempDir bin(0755);
    TempDir out(0777);
    fs::copy_file(test::child_program(), bin.path / "pipe_child");
    fs::path report = out.path / "status";
    auto status_child = create_helper_process(*user, (bin.path / "pipe_child").string(),
                                              fmt::format("status {}", report.string()));
    ASSERT_TRUE(status_child) << status_child.error().alternate();
    EXPECT_EQ(wait_exit_code(status_child->handle), 0u);
    std::ifstream in(report);
    std::string line;
    std::map<std::string, std::string> fields;
    while (std::getline(in, line)) {
        auto colon = line.find(':');
        fields[line.substr(0, colon)] = line.substr(colon + 1);
    }
    EXPECT_EQ(fields["Uid"], "\t65534\t65534\t65534\t65534");
    EXPECT_EQ(fields["Gid"], "\t65534\t65534\t65534\t65534");
    EXPECT_EQ(fields["Groups"], "\t65534 ");

    auto writer = create_helper_process(*user, (bin.path / "pipe_child").string(),
                                        fmt::format("write {} hi", name));
    ASSERT_TRUE(writer) << writer.error().alternate();
    auto taken = accept_helper_client(std::move(*pipe), writer->process_id, true, user->session);
    ASSERT_TRUE(taken) << taken.error().alternate();
    std::uint8_t buffer[8];
    auto n = taken->read(buffer);
    ASSERT_TRUE(n) << n.error().alternate();
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), *n), "hi");
    EXPECT_EQ(wait_exit_code(writer->handle), 0u);
}

} // namespace
} // namespace qhr
