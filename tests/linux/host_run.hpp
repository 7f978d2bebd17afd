// The built program run by an end-to-end test: started with its words and
// environment in a directory, its standard error read line by line, its end
// waited for; and the small tools such tests use on X screens.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "linux/end_process.hpp"

extern char** environ;

namespace qhr::test {

using namespace std::chrono_literals;

// Waits for `done` to hold, looking again every 50 ms.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

// Runs a command line with DISPLAY set; gives what it printed.
inline std::string run_on(const std::string& display, const std::string& command) {
    // Bounded, so that a tool stuck on a screen fails the test instead of holding it.
    const std::string line = "DISPLAY=" + display + " timeout 30 " + command + " 2>&1";
    std::string out;
    if (FILE* p = popen(line.c_str(), "r")) {
        std::array<char, 4096> buf;
        std::size_t n;
        while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) {
            out.append(buf.data(), n);
        }
        pclose(p);
    }
    return out;
}

// The pointer's position on the display, read back from X.
inline std::optional<std::pair<int, int>> pointer_on(const std::string& display) {
    static const std::regex form(R"(x:(\d+) y:(\d+))");
    const std::string out = run_on(display, "xdotool getmouselocation");
    std::smatch m;
    if (!std::regex_search(out, m, form)) {
        return std::nullopt;
    }
    return std::pair{std::stoi(m[1]), std::stoi(m[2])};
}

// Pixels that differ between the served root and the viewer's root cut to
// the served size (ImageMagick); -1 when either could not be taken.
inline long screen_difference(const std::string& served, const std::string& viewer, int width,
                              int height, const std::filesystem::path& dir) {
    const std::string a = (dir / "served.png").string(), b = (dir / "viewer.png").string();
    run_on(served, "import -window root " + a);
    run_on(viewer, fmt::format("import -window root -crop {}x{}+0+0 +repage {}", width, height, b));
    const std::string out = run_on(served, "compare -metric AE " + a + " " + b + " null:");
    try {
        std::size_t used = 0;
        long n = std::stol(out, &used);
        return used > 0 ? n : -1;
    } catch (...) {
        return -1;
    }
}

// One run of the program; ended (SIGTERM, then SIGKILL) when dropped.
class HostRun {
public:
    HostRun(const std::string& program, const std::vector<std::string>& words,
            const std::vector<std::string>& env, const std::filesystem::path& dir) {
        int fds[2];
        if (pipe(fds) != 0) {
            return;
        }
        fcntl(fds[0], F_SETFD, FD_CLOEXEC);
        stdout_path_ = dir / "stdout";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
        posix_spawn_file_actions_addopen(&actions, 1, stdout_path_.c_str(),
                                         O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
        std::vector<std::string> strings = env;
        std::vector<char*> envp;
        for (auto& e : strings) {
            envp.push_back(e.data());
        }
        envp.push_back(nullptr);
        std::vector<std::string> args{program};
        args.insert(args.end(), words.begin(), words.end());
        std::vector<char*> argv;
        for (auto& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        reader_ = std::thread([this, fd = fds[0]] { read_lines(fd); });
    }
    HostRun(const HostRun&) = delete;
    HostRun& operator=(const HostRun&) = delete;
    ~HostRun() {
        if (pid_ > 0) {
            end_process(pid_);
        }
        if (reader_.joinable()) {
            reader_.join();
        }
    }

    pid_t pid() const { return pid_; }

    // The first line from index `from` on that `match` takes; none once the
    // time is up or the program's standard error has closed without one.
    std::optional<std::string> wait_line(const std::function<bool(const std::string&)>& match,
                                         std::chrono::milliseconds limit = 60s,
                                         std::size_t from = 0) {
        std::unique_lock g(lock_);
        std::optional<std::string> found;
        changed_.wait_for(g, limit, [&] {
            for (std::size_t i = from; i < lines_.size(); ++i) {
                if (match(lines_[i])) {
                    found = lines_[i];
                    return true;
                }
            }
            return eof_;
        });
        return found;
    }
    std::optional<std::string> wait_prefix(const std::string& prefix,
                                           std::chrono::milliseconds limit = 60s,
                                           std::size_t from = 0) {
        return wait_line([&](const std::string& l) { return l.starts_with(prefix); }, limit, from);
    }
    std::vector<std::string> lines() {
        std::lock_guard g(lock_);
        return lines_;
    }
    std::size_t line_count() {
        std::lock_guard g(lock_);
        return lines_.size();
    }

    // The wait status once the program has ended within the limit.
    std::optional<int> wait_exit(std::chrono::milliseconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (pid_ > 0) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                status_ = status;
                break;
            }
            if (std::chrono::steady_clock::now() > until) {
                break;
            }
            std::this_thread::sleep_for(10ms);
        }
        if (status_ && reader_.joinable()) {
            reader_.join();
        }
        return status_;
    }
    // The exit code of a program that ended by itself within the limit.
    std::optional<int> exit_code(std::chrono::milliseconds limit = 30s) {
        auto status = wait_exit(limit);
        if (!status || !WIFEXITED(*status)) {
            return std::nullopt;
        }
        return WEXITSTATUS(*status);
    }

    std::string stdout_text() const {
        std::ifstream f(stdout_path_);
        return {std::istreambuf_iterator<char>(f), {}};
    }

private:
    void read_lines(int fd) {
        std::string partial;
        char buf[4096];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0) {
            partial.append(buf, static_cast<std::size_t>(n));
            std::size_t nl;
            while ((nl = partial.find('\n')) != std::string::npos) {
                std::lock_guard g(lock_);
                lines_.push_back(partial.substr(0, nl));
                partial.erase(0, nl + 1);
                changed_.notify_all();
            }
        }
        close(fd);
        std::lock_guard g(lock_);
        if (!partial.empty()) {
            lines_.push_back(partial);
        }
        eof_ = true;
        changed_.notify_all();
    }

    pid_t pid_ = -1;
    std::optional<int> status_;
    std::filesystem::path stdout_path_;
    std::thread reader_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
    bool eof_ = false;
};

} // namespace qhr::test
