// The built program in supervise mode: its service child started with the
// supervisor's standard error, its end reported, and the child started again
// after the pause; with nobody at the console, one line and then silence.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "linux/xvfb.hpp"
#include "temp_dir.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string NOBODY = "quorssh-host-rdp: nobody is at the console (or this does not run as "
                           "SYSTEM): waiting for someone";
const std::string CHILD_REPORT = "Error: invalid digit found in string";
const std::string CHILD_ENDED =
    "quorssh-host-rdp: the service ended (exit code: 1); starting it again";

struct Line {
    std::string text;
    Clock::time_point at;
};

// `quorssh-host-rdp supervise WORDS` in a process group of its own (so that it
// ends with its child), its standard error read line by line as it comes.
class Supervisor {
public:
    Supervisor(const std::vector<std::string>& words, bool with_display) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) {
            return;
        }
        const std::string out = (dir_ / "stdout").string();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT, 0600);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, 0);
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) {
            if (with_display || !std::string_view(*e).starts_with("DISPLAY=")) {
                env.emplace_back(*e);
            }
        }
        std::vector<char*> envp;
        for (std::string& e : env) {
            envp.push_back(e.data());
        }
        envp.push_back(nullptr);
        std::vector<std::string> args{QHR_HOST_PROGRAM, "supervise"};
        args.insert(args.end(), words.begin(), words.end());
        std::vector<char*> argv;
        for (std::string& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, argv[0], &actions, &attributes, argv.data(), envp.data()) != 0) {
            pid_ = -1;
        }
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        reader_ = std::thread([this, fd = fds[0]] {
            std::string partial;
            char buf[4096];
            ssize_t n;
            while ((n = read(fd, buf, sizeof buf)) > 0) {
                partial.append(buf, static_cast<std::size_t>(n));
                std::size_t nl;
                while ((nl = partial.find('\n')) != std::string::npos) {
                    std::lock_guard g(lock_);
                    lines_.push_back({partial.substr(0, nl), Clock::now()});
                    partial.erase(0, nl + 1);
                    changed_.notify_all();
                }
            }
            close(fd);
        });
    }
    ~Supervisor() {
        if (pid_ > 0) {
            kill(-pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (reader_.joinable()) {
            reader_.join();
        }
    }

    bool started() const { return pid_ > 0; }
    // Waits until there are `count` lines, or the time is up; gives them all.
    std::vector<Line> wait_lines(std::size_t count, std::chrono::milliseconds limit) {
        std::unique_lock g(lock_);
        changed_.wait_for(g, limit, [&] { return lines_.size() >= count; });
        return lines_;
    }
    std::string stdout_text() { return qhr::testing::read_file(dir_ / "stdout"); }

private:
    qhr::testing::TempDir dir_;
    pid_t pid_ = -1;
    std::thread reader_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<Line> lines_;
};

// Someone at the console (root, and an X display): the child runs at once
// with the supervisor's words after "service" and its standard error; its end
// is reported, and 3 s later it runs again.
TEST(SuperviseProgram, RunsTheServiceChildAndStartsItAgainAfterThePause) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "only root is at the console's side here";
    }
    qhr::test::Xvfb screen;
    ASSERT_TRUE(screen.ok());
    // A port word the child refuses: it ends at once, whatever service mode does.
    Supervisor supervisor({"x"}, true);
    ASSERT_TRUE(supervisor.started());
    std::vector<Line> lines = supervisor.wait_lines(4, 20s);
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[0].text, CHILD_REPORT);
    EXPECT_EQ(lines[1].text, CHILD_ENDED);
    EXPECT_EQ(lines[2].text, CHILD_REPORT);
    EXPECT_EQ(lines[3].text, CHILD_ENDED);
    auto pause = lines[2].at - lines[1].at;
    EXPECT_GE(pause, 2900ms);
    EXPECT_LE(pause, 8s);
    EXPECT_EQ(supervisor.stdout_text(), "");
}

// Nobody at the console: the line once, and nothing at the looks after it.
TEST(SuperviseProgram, NobodyAtTheConsoleIsOneLineThenSilence) {
    Supervisor supervisor({"x"}, false);
    ASSERT_TRUE(supervisor.started());
    std::vector<Line> lines = supervisor.wait_lines(1, 10s);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, NOBODY);
    // Past the second look (3 s after the first).
    lines = supervisor.wait_lines(2, 4s);
    EXPECT_EQ(lines.size(), 1u) << lines.back().text;
}

} // namespace
