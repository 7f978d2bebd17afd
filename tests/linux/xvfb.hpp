// A private virtual X screen for a test: Xvfb on a display number it picks
// itself, named in DISPLAY for as long as the object lives.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <pwd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "linux/end_process.hpp"

extern char** environ;

namespace qhr::test {

class Xvfb {
public:
    // With `make_current` false, DISPLAY is left alone (for a test that
    // drives several screens by name). With an owner (root only), the server
    // runs as that account, which so owns the display's socket.
    explicit Xvfb(const std::string& geometry = "640x480x24", bool make_current = true,
                  std::optional<uid_t> owner = std::nullopt) {
        int fds[2];
        if (pipe(fds) != 0) {
            return;
        }
        fcntl(fds[0], F_SETFD, FD_CLOEXEC);
        std::string fd = std::to_string(fds[1]);
        std::vector<std::string> args;
        if (owner) {
            const passwd* account = getpwuid(*owner);
            args = {"setpriv", fmt::format("--reuid={}", *owner),
                    fmt::format("--regid={}", account != nullptr ? account->pw_gid : *owner),
                    "--clear-groups"};
        }
        for (const char* a : {"Xvfb", "-displayfd", fd.c_str(), "-screen", "0", geometry.c_str(),
                              "-nolisten", "tcp", "-noreset"}) {
            args.emplace_back(a);
        }
        std::vector<char*> argv;
        for (auto& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        // No reset when the last client leaves: a test's own short connections
        // come and go before its viewer's, and a client that connects during a
        // reset is refused. Its notes on the display numbers it passed over
        // are noise here.
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        // Xvfb writes its display number and a line feed once it takes clients.
        std::string number;
        while (pid_ > 0) {
            pollfd p{fds[0], POLLIN, 0};
            char c = 0;
            if (poll(&p, 1, 20000) != 1 || read(fds[0], &c, 1) != 1 || c == '\n') {
                break;
            }
            number += c;
        }
        close(fds[0]);
        if (!number.empty()) {
            display_ = ":" + number;
            if (make_current) {
                setenv("DISPLAY", display_.c_str(), 1);
            }
        }
    }
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;
    ~Xvfb() {
        if (pid_ > 0) {
            end_process(pid_);
        }
    }

    // Ends the server now, as a display that goes away.
    void end() {
        if (pid_ > 0) {
            end_process(pid_);
            pid_ = -1;
        }
    }

    bool ok() const { return !display_.empty(); }
    pid_t pid() const { return pid_; }
    const std::string& display() const { return display_; }

private:
    pid_t pid_ = -1;
    std::string display_;
};

} // namespace qhr::test
