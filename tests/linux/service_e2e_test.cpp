// The program in service mode, run as root, with its helper on an Xvfb screen
// that another account owns, viewed by xfreerdp on a screen of its own; the
// probe against a real helper; and the helper's own command line.
#include <gtest/gtest.h>

#include <poll.h>
#include <pwd.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <atomic>
#include <charconv>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "linux/host_run.hpp"
#include "linux/rdp_harness.hpp"
#include "linux/x_windows.hpp"

namespace {

using namespace qhr::test;
using rdp_test::Child;
using rdp_test::XScreen;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int W = 640;
constexpr int H = 400;
constexpr const char* HELPER_LOG = "/tmp/quorssh-host-rdp-helper.log";

std::string read_file(const fs::path& path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

// The log outlives test runs and process ids come round again: only lines
// written since this test program started are looked at.
const long long TESTS_STARTED = static_cast<long long>(std::time(nullptr));

// The texts of the helper log's lines that process `pid` wrote, in order.
std::vector<std::string> helper_log_lines(pid_t pid, const fs::path& log = HELPER_LOG) {
    std::vector<std::string> texts;
    std::istringstream in(read_file(log));
    const std::string mark = fmt::format(" {} ", pid);
    std::string line;
    while (std::getline(in, line)) {
        std::size_t at = line.find(' ');
        if (at == std::string::npos || line.compare(at, mark.size(), mark) != 0) {
            continue;
        }
        long long seconds = 0;
        auto [rest, ec] = std::from_chars(line.data(), line.data() + at, seconds);
        if (ec == std::errc{} && seconds >= TESTS_STARTED) {
            texts.push_back(line.substr(at + mark.size()));
        }
    }
    return texts;
}

// The fields of /proc/PID/status and the variables of /proc/PID/environ.
std::map<std::string, std::string> proc_status(pid_t pid) {
    std::map<std::string, std::string> fields;
    std::istringstream in(read_file(fmt::format("/proc/{}/status", pid)));
    std::string line;
    while (std::getline(in, line)) {
        auto colon = line.find(':');
        if (colon != std::string::npos) {
            fields[line.substr(0, colon)] = line.substr(colon + 1);
        }
    }
    return fields;
}
std::map<std::string, std::string> proc_environment(pid_t pid) {
    std::map<std::string, std::string> vars;
    std::istringstream in(read_file(fmt::format("/proc/{}/environ", pid)));
    std::string entry;
    while (std::getline(in, entry, '\0')) {
        auto eq = entry.find('=');
        vars[entry.substr(0, eq)] = eq == std::string::npos ? "" : entry.substr(eq + 1);
    }
    return vars;
}

// "ab12..." as xfreerdp 2 takes a pinned certificate: "ab:12:...".
std::string colon_pairs(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        if (!out.empty()) {
            out += ':';
        }
        out += hex.substr(i, 2);
    }
    return out;
}

Child pinned_viewer(const XScreen& screen, std::uint16_t port, const std::string& secret,
                    const std::string& fingerprint) {
    return Child({"xfreerdp", fmt::format("/v:127.0.0.1:{}", port), "/u:lorvine", "/p:" + secret,
                  "/sec:tls", "/cert:fingerprint:sha256:" + colon_pairs(fingerprint)},
                 {"DISPLAY=" + screen.name, "HOME=/tmp"});
}

struct CredentialFile {
    std::uint16_t port = 0;
    std::string fingerprint;
    std::string secret;
};
// The file's line, ending with its attended part as given.
std::optional<CredentialFile>
read_credentials(const fs::path& path, const std::string& attended = R"("attended": false)") {
    const std::regex form(
        R"re(\{"quorsshHostRdp": 1, "port": (\d+), "certificateSha256": "([0-9a-f]{64})", )re"
        R"re("secret": "([0-9a-f]{64})", )re" +
        attended + R"re(\}\n)re");
    std::smatch m;
    const std::string text = read_file(path);
    if (!std::regex_match(text, m, form)) {
        return std::nullopt;
    }
    return CredentialFile{static_cast<std::uint16_t>(std::stoi(m[1])), m[2], m[3]};
}

const std::regex HELPER_LINE(R"(quorssh-host-rdp: the helper is process (\d+) in session (\d+))");
const std::regex SERVING_LINE(
    R"(quorssh-host-rdp: serving the helper's (\d+)x(\d+) on 127\.0\.0\.1:(\d+), certificate )"
    R"(SHA-256 ([0-9a-f]{64}))");

uid_t nobody() {
    const passwd* account = getpwnam("nobody");
    return account != nullptr ? account->pw_uid : 65534;
}

// A served screen owned by nobody and a working directory that nobody may
// pass through (the pipes are made there); the service runs as root.
class ServiceEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) {
            GTEST_SKIP() << "the service runs as root";
        }
        served_.emplace(fmt::format("{}x{}x24", W, H), false, nobody());
        ASSERT_TRUE(served_->ok()) << "Xvfb did not start";
        char pattern[] = "/tmp/qhr-service-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        fs::permissions(dir_, fs::perms(0755));
    }
    void TearDown() override {
        host_.reset();
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
        if (!program_dir_.empty()) {
            fs::remove_all(program_dir_, ignored);
        }
    }

    HostRun& start(std::vector<std::string> words) {
        std::vector<std::string> env{"DISPLAY=" + served_->display(), "TMPDIR=" + dir_.string(),
                                     "HOME=" + dir_.string(), "PATH=/usr/bin:/bin"};
        host_.emplace(program(), words, env, dir_);
        return *host_;
    }
    // The program as the service runs it: its helper runs it too, as the
    // console's account, which may not reach the build tree (a checkout under
    // /root, a private temporary directory), so it is linked or copied here.
    // (A folder of its own: a test may close dir_ to the helper.)
    std::string program() {
        if (program_dir_.empty()) {
            char pattern[] = "/tmp/qhr-program-XXXXXX";
            if (mkdtemp(pattern) == nullptr) {
                return QHR_HOST_PROGRAM;
            }
            program_dir_ = pattern;
            fs::permissions(program_dir_, fs::perms(0755));
            std::error_code ec;
            fs::create_hard_link(QHR_HOST_PROGRAM, program_dir_ / "quorssh-host-rdp", ec);
            if (ec) {
                fs::copy_file(QHR_HOST_PROGRAM, program_dir_ / "quorssh-host-rdp");
            }
        }
        return (program_dir_ / "quorssh-host-rdp").string();
    }
    // The helper's process id from the first line, once it is written.
    pid_t helper_pid() {
        auto line = host_->wait_prefix("quorssh-host-rdp: the helper is process ");
        std::smatch m;
        if (!line || !std::regex_match(*line, m, HELPER_LINE)) {
            return -1;
        }
        return std::stoi(m[1]);
    }
    std::uint32_t display_number() const { return std::stoul(served_->display().substr(1)); }

    std::optional<Xvfb> served_;
    fs::path dir_;
    fs::path program_dir_;
    std::optional<HostRun> host_;
};

TEST_F(ServiceEndToEnd, ServesTheHelpersScreenRenewsTheSecretAndEndsWithItsHelper) {
    const fs::path file = dir_ / "credentials.json";
    HostRun& host = start({"service", "0", file.string()});
    ASSERT_TRUE(host.wait_prefix("quorssh-host-rdp: serving "))
        << fmt::format("{}", fmt::join(host.lines(), "\n"));
    const auto lines = host.lines();
    ASSERT_EQ(lines.size(), 3u) << fmt::format("{}", fmt::join(lines, "\n"));
    std::smatch helper, serving;
    ASSERT_TRUE(std::regex_match(lines[0], helper, HELPER_LINE)) << lines[0];
    EXPECT_EQ(std::stoul(helper[2]), display_number());
    EXPECT_EQ(lines[1], "quorssh-host-rdp: both pipes taken from the helper");
    ASSERT_TRUE(std::regex_match(lines[2], serving, SERVING_LINE)) << lines[2];
    EXPECT_EQ(serving[1], std::to_string(W));
    EXPECT_EQ(serving[2], std::to_string(H));
    // Port 0 as given; the file names the port bound.
    EXPECT_EQ(serving[3], "0");
    const pid_t helper_process = std::stoi(helper[1]);

    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    auto first = read_credentials(file);
    ASSERT_TRUE(first) << read_file(file);
    EXPECT_NE(first->port, 0);
    EXPECT_EQ(first->fingerprint, serving[4]);

    // The helper runs as the display's owner with the small environment.
    EXPECT_EQ(proc_status(helper_process)["Uid"], fmt::format("\t{0}\t{0}\t{0}\t{0}", nobody()));
    auto env = proc_environment(helper_process);
    std::set<std::string> names;
    for (const auto& [name, value] : env) {
        names.insert(name);
    }
    EXPECT_EQ(names,
              (std::set<std::string>{"DISPLAY", "HOME", "LOGNAME", "PATH", "SHELL", "USER"}));
    EXPECT_EQ(env["PATH"], "/usr/bin:/bin");
    EXPECT_EQ(env["USER"], "nobody");
    EXPECT_EQ(env["DISPLAY"], served_->display());
    EXPECT_TRUE(eventually([&] { return helper_log_lines(helper_process).size() >= 3; }, 10s));
    const auto started = helper_log_lines(helper_process);
    ASSERT_GE(started.size(), 3u);
    EXPECT_EQ(started[0],
              fmt::format("started: the screen is {}x{} at 0,0; UI access: true", W, H));
    EXPECT_EQ(started[1], "environment: DISPLAY HOME LOGNAME PATH SHELL USER");
    EXPECT_EQ(started[2], "PATH is /usr/bin:/bin");

    // Signed in with the file's secret, the certificate pinned: the helper's
    // screen pixel for pixel, and the pointer follows the viewer's.
    run_on(served_->display(), "xsetroot -mod 7 5 -fg '#3070a0' -bg '#e0d040'");
    XScreen viewer_screen;
    Child viewer = pinned_viewer(viewer_screen, first->port, first->secret, first->fingerprint);
    EXPECT_TRUE(eventually(
        [&] { return screen_difference(served_->display(), viewer_screen.name, W, H, dir_) == 0; },
        60s));
    for (const auto& [x, y] : {std::pair{417, 301}, std::pair{120, 80}}) {
        run_on(viewer_screen.name, fmt::format("xdotool mousemove {} {}", x, y));
        EXPECT_TRUE(eventually(
            [&] {
                return pointer_on(served_->display()) == std::pair{x, y};
            },
            20s))
            << "pointer not at " << x << "," << y;
    }

    // The sign-in used the secret up: the file holds the next one, and the
    // old one is refused.
    auto next = read_credentials(file);
    ASSERT_TRUE(next);
    EXPECT_NE(next->secret, first->secret);
    EXPECT_EQ(next->port, first->port);
    const std::size_t before = host.line_count();
    viewer.stop();
    Child again = pinned_viewer(viewer_screen, first->port, first->secret, first->fingerprint);
    EXPECT_TRUE(host.wait_line(
        [](const std::string& l) {
            return l == "quorssh-host-rdp: a connection ended: credential validation rejected";
        },
        30s, before));
    again.stop();

    // Nothing of a secret on standard error or in the helper log.
    for (const auto& secret : {first->secret, next->secret}) {
        for (const auto& line : host.lines()) {
            EXPECT_EQ(line.find(secret), std::string::npos) << line;
        }
        EXPECT_EQ(read_file(HELPER_LOG).find(secret), std::string::npos);
    }
    EXPECT_EQ(host.stdout_text(), "");

    // The helper's end ends the service.
    ASSERT_EQ(kill(helper_process, SIGKILL), 0);
    EXPECT_EQ(host.exit_code(10s), 3);
    EXPECT_EQ(host.lines().back(),
              "quorssh-host-rdp: the helper ended (exit code 137): ending with it");
}

TEST_F(ServiceEndToEnd, AConsoleThatGoesEndsTheServiceWithinTwoSeconds) {
    HostRun& host = start({"service", "0"});
    ASSERT_TRUE(host.wait_prefix("quorssh-host-rdp: serving "));
    const auto lines = host.lines();
    // Without a file the secret is the line before the serving one.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_TRUE(std::regex_match(lines[0], HELPER_LINE)) << lines[0];
    EXPECT_EQ(lines[1], "quorssh-host-rdp: both pipes taken from the helper");
    EXPECT_TRUE(
        std::regex_match(lines[2], std::regex("quorssh-host-rdp: one-time secret [0-9a-f]{64}")))
        << lines[2];
    EXPECT_TRUE(std::regex_match(lines[3], SERVING_LINE)) << lines[3];

    const auto gone = Clock::now();
    ASSERT_EQ(unlink(fmt::format("/tmp/.X11-unix/X{}", display_number()).c_str()), 0);
    EXPECT_EQ(host.exit_code(10s), 4);
    EXPECT_LE(Clock::now() - gone, 3500ms);
    EXPECT_EQ(host.lines().back(),
              fmt::format("quorssh-host-rdp: the console is session 4294967295's now, not the "
                          "helper's ({}): ending",
                          display_number()));
}

// The helper's X server goes away while a viewer is served: the helper ends
// by its own rules, its two end lines in its log, and the service with it.
TEST_F(ServiceEndToEnd, AHelperWhoseScreenGoesAwayEndsAndTheServiceWithIt) {
    const fs::path file = dir_ / "credentials.json";
    HostRun& host = start({"service", "0", file.string()});
    ASSERT_TRUE(host.wait_prefix("quorssh-host-rdp: serving "));
    const pid_t helper_process = helper_pid();
    auto credentials = read_credentials(file);
    ASSERT_TRUE(credentials) << read_file(file);
    // The service reads the helper's pictures only while a viewer is served.
    XScreen viewer_screen;
    Child viewer = pinned_viewer(viewer_screen, credentials->port, credentials->secret,
                                 credentials->fingerprint);
    ASSERT_TRUE(eventually(
        [&] { return screen_difference(served_->display(), viewer_screen.name, W, H, dir_) == 0; },
        60s));

    // Killed, the server leaves its socket behind: the console's session
    // stays the helper's, and only the helper's end is seen.
    const std::uint32_t number = display_number();
    ASSERT_EQ(kill(served_->pid(), SIGKILL), 0);
    EXPECT_EQ(host.exit_code(20s), 3);
    EXPECT_EQ(host.lines().back(),
              "quorssh-host-rdp: the helper ended (exit code 1): ending with it");
    const auto logged = helper_log_lines(helper_process);
    ASSERT_GE(logged.size(), 5u);
    EXPECT_TRUE(logged[logged.size() - 2].starts_with("input: ")) << logged[logged.size() - 2];
    EXPECT_EQ(
        logged.back(),
        fmt::format("ended: AcquireNextFrame: the connection to the X display \"{}\" was lost",
                    served_->display()));
    served_.reset();
    unlink(fmt::format("/tmp/.X11-unix/X{}", number).c_str());
    unlink(fmt::format("/tmp/.X{}-lock", number).c_str());
}

// The credential file cannot be written: at start-up that ends it; after a
// sign-in the viewer is still let in, and the next secret is lost.
TEST_F(ServiceEndToEnd, AnUnwritableCredentialFile) {
    {
        HostRun& host = start({"service", "0", (dir_ / "missing" / "credentials.json").string()});
        EXPECT_EQ(host.exit_code(30s), 1);
        const auto lines = host.lines();
        ASSERT_GE(lines.size(), 3u);
        EXPECT_TRUE(std::regex_match(lines[0], HELPER_LINE)) << lines[0];
        EXPECT_EQ(lines[1], "quorssh-host-rdp: both pipes taken from the helper");
        EXPECT_TRUE(lines[2].starts_with("Error: ")) << lines[2];
        EXPECT_NE(fmt::format("{}", fmt::join(lines, "\n")).find("(os error 2)"),
                  std::string::npos);
    }
    const fs::path sub = dir_ / "sub";
    fs::create_directory(sub);
    HostRun& host = start({"service", "0", (sub / "credentials.json").string()});
    ASSERT_TRUE(host.wait_prefix("quorssh-host-rdp: serving "));
    auto credentials = read_credentials(sub / "credentials.json");
    ASSERT_TRUE(credentials);
    fs::remove_all(sub);
    run_on(served_->display(), "xsetroot -solid '#336699'");
    XScreen viewer_screen;
    Child viewer = pinned_viewer(viewer_screen, credentials->port, credentials->secret,
                                 credentials->fingerprint);
    auto lost = host.wait_prefix("quorssh-host-rdp: no secret for the next viewer: ", 60s);
    ASSERT_TRUE(lost);
    EXPECT_NE(lost->find("(os error 2)"), std::string::npos) << *lost;
    EXPECT_EQ(lost->find(credentials->secret), std::string::npos);
    EXPECT_TRUE(eventually(
        [&] { return screen_difference(served_->display(), viewer_screen.name, W, H, dir_) == 0; },
        60s));
}

// Attended: each sign-in whose secret is right is put to the person at the
// served screen, who answers with the pointer or the keyboard there.
TEST_F(ServiceEndToEnd, AttendedTheBoxLetsInTheMarkStopsANoRefusesAndBlocks) {
    const fs::path file = dir_ / "credentials.json";
    HostRun& host = start({"service", "0", file.string(), "attended", "30"});
    ASSERT_TRUE(host.wait_prefix("quorssh-host-rdp: serving "))
        << fmt::format("{}", fmt::join(host.lines(), "\n"));
    auto lines = host.lines();
    ASSERT_EQ(lines.size(), 4u) << fmt::format("{}", fmt::join(lines, "\n"));
    std::smatch helper;
    ASSERT_TRUE(std::regex_match(lines[0], helper, HELPER_LINE)) << lines[0];
    EXPECT_EQ(lines[1], "quorssh-host-rdp: both pipes taken from the helper");
    EXPECT_EQ(lines[2], "quorssh-host-rdp: attended: the question's pipes taken from the helper");
    EXPECT_TRUE(std::regex_match(
        lines[3], std::regex(fmt::format(R"(quorssh-host-rdp: serving the helper's {}x{} on )"
                                         R"(127\.0\.0\.1:0, attended, certificate SHA-256 )"
                                         R"([0-9a-f]{{64}})",
                                         W, H))))
        << lines[3];
    const pid_t helper_process = std::stoi(helper[1]);
    const std::string attended = R"("attended": true, "askSeconds": 30)";
    auto first = read_credentials(file, attended);
    ASSERT_TRUE(first) << read_file(file);

    XWindows served(served_->display());
    ASSERT_TRUE(served.ok());
    const std::string mark_text =
        "QuorSSH Host: this screen is being viewed and controlled through SSH. Click here to stop.";
    run_on(served_->display(), "xsetroot -mod 5 3 -fg '#805020' -bg '#20a0c0'");
    auto click = [&](const Place& p) {
        run_on(served_->display(), fmt::format("xdotool mousemove {} {} click 1", p.x + p.width / 2,
                                               p.y + p.height / 2));
    };

    // Yes after the grace: the viewer sees the screen, mark and all.
    XScreen viewer_screen;
    std::size_t before = host.line_count();
    Child viewer = pinned_viewer(viewer_screen, first->port, first->secret, first->fingerprint);
    const Window box = served.wait_for("QuorSSH Host", 60s);
    ASSERT_NE(box, 0u);
    const auto box_seen = Clock::now();
    EXPECT_NE(
        served.find(
            "Someone signed in to this computer through SSH, as an administrator, asks to see "
            "and control this screen with QuorSSH.\n\nAllow it? Only a click on Yes allows "
            "it.\n\nNo is chosen if this is not answered within 30 seconds."),
        0u);
    std::this_thread::sleep_until(box_seen + 1600ms);
    click(served.place(served.find("Yes")));
    const Window mark = served.wait_for(mark_text, 10s);
    ASSERT_NE(mark, 0u);
    EXPECT_EQ(served.place(mark), (Place{0, 0, 660, 30}));
    EXPECT_TRUE(served.gone_within("QuorSSH Host"));
    EXPECT_TRUE(eventually(
        [&] { return screen_difference(served_->display(), viewer_screen.name, W, H, dir_) == 0; },
        60s));

    // One click on the mark throws the viewer out.
    // Timed from before the click: xdotool's own start counts against it.
    const auto clicked = Clock::now();
    click(served.place(mark));
    ASSERT_TRUE(host.wait_line(
        [](const std::string& l) {
            return l == "quorssh-host-rdp: the person at the screen stopped the viewer: its "
                        "connection was closed";
        },
        10s, before));
    EXPECT_LE(Clock::now() - clicked, 500ms);
    EXPECT_TRUE(served.gone_within(mark_text));
    EXPECT_TRUE(eventually(
        [&] {
            auto log = helper_log_lines(helper_process);
            return std::find(log.begin(), log.end(),
                             "the person clicked the mark: the viewer is stopped") != log.end();
        },
        10s));
    viewer.stop();

    // No: the viewer is refused, the secret used up all the same.
    auto second = read_credentials(file, attended);
    ASSERT_TRUE(second);
    EXPECT_NE(second->secret, first->secret);
    before = host.line_count();
    Child refused = pinned_viewer(viewer_screen, second->port, second->secret, second->fingerprint);
    ASSERT_NE(served.wait_for("QuorSSH Host", 60s), 0u);
    // The keyboard chooses No, never Yes.
    run_on(served_->display(), "xdotool key y Return space n");
    const auto rejected = [](const std::string& l) {
        return l == "quorssh-host-rdp: a connection ended: credential validation rejected";
    };
    EXPECT_TRUE(host.wait_line(rejected, 30s, before));
    refused.stop();

    // Within 30 s of the No, a sign-in is refused without a box.
    auto third = read_credentials(file, attended);
    ASSERT_TRUE(third);
    EXPECT_NE(third->secret, second->secret);
    before = host.line_count();
    Child blocked = pinned_viewer(viewer_screen, third->port, third->secret, third->fingerprint);
    EXPECT_TRUE(host.wait_line(rejected, 30s, before));
    EXPECT_EQ(served.find("QuorSSH Host"), 0u);
    blocked.stop();
    const auto log = helper_log_lines(helper_process);
    const std::vector<std::string> questions(
        std::find(log.begin(), log.end(), "the person allowed a viewer"), log.end());
    EXPECT_EQ(questions, (std::vector<std::string>{
                             "the person allowed a viewer",
                             "the person clicked the mark: the viewer is stopped",
                             "the person refused a viewer",
                             "a viewer was refused without a question: too soon after a No"}));
}

// Connects to every pipe of the service as it appears, before the helper can.
class PipeSnatcher {
public:
    explicit PipeSnatcher(const fs::path& dir) : inotify_(inotify_init1(IN_CLOEXEC)) {
        inotify_add_watch(inotify_, dir.c_str(), IN_CREATE);
        thread_ = std::thread([this, dir] { snatch(dir); });
    }
    ~PipeSnatcher() {
        stop_ = true;
        thread_.join();
        close(inotify_);
        for (int fd : taken_) {
            close(fd);
        }
    }

private:
    void snatch(const fs::path& dir) {
        const auto until = Clock::now() + 30s;
        while (!stop_ && Clock::now() < until) {
            pollfd p{inotify_, POLLIN, 0};
            if (poll(&p, 1, 100) != 1) {
                continue;
            }
            alignas(inotify_event) char buffer[4096];
            ssize_t n = read(inotify_, buffer, sizeof buffer);
            for (ssize_t at = 0; at < n;) {
                auto* event = reinterpret_cast<inotify_event*>(buffer + at);
                std::string name = event->len > 0 ? event->name : "";
                if (name.starts_with("quorssh-host-rdp-frames-")) {
                    connect_soon(dir / name);
                }
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
    }
    // The socket is made before it listens: tried until it takes us.
    void connect_soon(const fs::path& path) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        const auto until = Clock::now() + 5s;
        while (Clock::now() < until) {
            int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
                taken_.push_back(fd);
                return;
            }
            close(fd);
        }
    }

    int inotify_;
    std::atomic<bool> stop_{false};
    std::vector<int> taken_;
    std::thread thread_;
};

TEST_F(ServiceEndToEnd, APipeOpenedByAnotherProcessFailsTheStartUp) {
    PipeSnatcher snatcher(dir_);
    HostRun& host = start({"service", "0", (dir_ / "credentials.json").string()});
    const pid_t helper_process = helper_pid();
    ASSERT_GT(helper_process, 0);
    EXPECT_EQ(host.exit_code(30s), 1);
    EXPECT_EQ(host.lines().back(), fmt::format("Error: the pipe was opened by process {}, not the "
                                               "helper ({}): refused",
                                               getpid(), helper_process));
    EXPECT_FALSE(fs::exists(dir_ / "credentials.json"));
}

// A helper that cannot open its pipes (nobody may not pass into the
// directory) ends, and the service with it: no hang.
TEST_F(ServiceEndToEnd, AHelperThatNeverTakesItsPipesEndsTheService) {
    fs::permissions(dir_, fs::perms(0700));
    HostRun& host = start({"service", "0"});
    const pid_t helper_process = helper_pid();
    ASSERT_GT(helper_process, 0);
    EXPECT_EQ(host.exit_code(30s), 3);
    EXPECT_EQ(host.lines().back(),
              "quorssh-host-rdp: the helper ended (exit code 1): ending with it");
    EXPECT_EQ(helper_log_lines(helper_process),
              (std::vector<std::string>{"input: 0 taken by Windows, 0 refused (last error 0)",
                                        "ended: Permission denied (os error 13)"}));
}

TEST_F(ServiceEndToEnd, ProbeReportsTheHelpersPicturesAndMovesThePointer) {
    run_on(served_->display(), "xsetroot -solid '#000000'");
    {
        HostRun& host = start({"probe"});
        EXPECT_EQ(host.exit_code(30s), 0);
        const auto lines = host.lines();
        ASSERT_EQ(lines.size(), 7u) << fmt::format("{}", fmt::join(lines, "\n"));
        EXPECT_TRUE(std::regex_match(lines[0], HELPER_LINE)) << lines[0];
        EXPECT_EQ(lines[1], "quorssh-host-rdp: both pipes taken from the helper");
        EXPECT_EQ(lines[2], fmt::format("probe: the helper's screen is {}x{}", W, H));
        // The first capture is the whole screen, all black.
        EXPECT_EQ(lines[3], fmt::format("probe: the first picture: 1 part(s), {} bytes, first part "
                                        "Some(Rect {{ x: 0, y: 0, width: {}, height: {} }}), 0 "
                                        "pixels not black",
                                        W * H * 4, W, H));
        EXPECT_TRUE(std::regex_match(
            lines[4], std::regex(R"(probe: in 3 s: \d+ picture\(s\), \d+ part\(s\), )"
                                 R"(\d+ bytes; \d+ time\(s\) nothing changed)")))
            << lines[4];
        EXPECT_EQ(lines[5], "probe: the pointer sent to 123,234");
        EXPECT_EQ(lines[6], "probe: done");
        // The helper may inject it a little after the probe's half second.
        EXPECT_TRUE(eventually(
            [&] {
                return pointer_on(served_->display()) == std::pair{123, 234};
            },
            10s));
    }
    {
        HostRun& host = start({"probe", "50", "60", "00000000-0000-0000-C000-000000000046"});
        const pid_t helper_process = helper_pid();
        EXPECT_EQ(host.exit_code(30s), 0);
        EXPECT_TRUE(eventually(
            [&] {
                return pointer_on(served_->display()) == std::pair{50, 60};
            },
            10s));
        EXPECT_TRUE(eventually([&] { return !helper_log_lines(helper_process).empty(); }, 10s));
        EXPECT_EQ(helper_log_lines(helper_process).at(0),
                  "COM, asked for the class 00000000-0000-0000-C000-000000000046: 0x80040154");
    }
    {
        HostRun& host = start({"probe", "1", "2", "not-a-class"});
        EXPECT_EQ(host.exit_code(30s), 1);
        EXPECT_EQ(host.lines(), std::vector<std::string>{"Error: not a class id: not-a-class"});
    }
}

// The helper's words, run by hand: no service, no screen needed.
TEST(HelperWords, BadWordsEndWithTheirLinesInTheHelperLog) {
    char pattern[] = "/tmp/qhr-helper-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const fs::path dir = pattern;
    const fs::path log = dir / "quorssh-host-rdp-helper.log";
    const std::vector<std::string> env{"TMPDIR=" + dir.string(), "PATH=/usr/bin:/bin"};
    struct Case {
        const char* name;
        std::vector<std::string> words;
        std::string error;
        std::vector<std::string> logged;
    };
    const std::string missing = (dir / "none").string();
    const Case cases[] = {
        {"three other words after a class word",
         {"helper", "f", "i", "com:", "a", "b", "c"},
         "Error: quorssh-host-rdp helper <frames pipe> <input pipe> [<ask pipe> <answer pipe>]",
         {"COM, asked for the class : not a class id: "}},
        {"a frames pipe that cannot be opened",
         {"helper", missing, missing},
         "Error: No such file or directory (os error 2)",
         {"input: 0 taken by Windows, 0 refused (last error 0)",
          "ended: No such file or directory (os error 2)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(log);
        HostRun helper(QHR_HOST_PROGRAM, c.words, env, dir);
        const pid_t pid = helper.pid();
        EXPECT_EQ(helper.exit_code(30s), 1);
        EXPECT_EQ(helper.lines(), std::vector<std::string>{c.error});
        EXPECT_EQ(helper_log_lines(pid, log), c.logged);
    }
    fs::remove_all(dir);
}

} // namespace
