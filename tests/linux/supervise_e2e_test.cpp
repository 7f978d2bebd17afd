// The built program in supervise mode: its service child started with the
// supervisor's standard error, its end reported, and the child started again
// after the pause; with nobody at the console, one line and then silence.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "linux/host_run.hpp"
#include "linux/xvfb.hpp"
#include "temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using qhr::test::HostRun;

const std::string NOBODY = "quorssh-host-rdp: nobody is at the console (or this does not run as "
                           "SYSTEM): waiting for someone";
const std::string CHILD_REPORT = "Error: invalid digit found in string";
const std::string CHILD_ENDED =
    "quorssh-host-rdp: the service ended (exit code: 1); starting it again";

// This process's environment, with or without its DISPLAY.
std::vector<std::string> environment(bool with_display) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        if (with_display || !std::string_view(*e).starts_with("DISPLAY=")) {
            env.emplace_back(*e);
        }
    }
    return env;
}

// The line at `index` once it has come, and when that was seen.
std::pair<std::string, Clock::time_point> line_at(HostRun& run, std::size_t index) {
    auto line = run.wait_line([](const std::string&) { return true; }, 20s, index);
    return {line.value_or(""), Clock::now()};
}

// Someone at the console (root, and an X display): the child runs at once
// with the supervisor's words after "service" and its standard error; its end
// is reported, and 3 s later it runs again.
TEST(SuperviseProgram, RunsTheServiceChildAndStartsItAgainAfterThePause) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "only root is at the console's side here";
    }
    qhr::test::Xvfb screen;
    ASSERT_TRUE(screen.ok());
    qhr::testing::TempDir dir;
    // A port word the child refuses: it ends at once, whatever service mode does.
    HostRun supervisor(QHR_HOST_PROGRAM, {"supervise", "x"}, environment(true), dir.path());
    EXPECT_EQ(line_at(supervisor, 0).first, CHILD_REPORT);
    auto [ended, ended_at] = line_at(supervisor, 1);
    EXPECT_EQ(ended, CHILD_ENDED);
    auto [again, again_at] = line_at(supervisor, 2);
    EXPECT_EQ(again, CHILD_REPORT);
    EXPECT_GE(again_at - ended_at, 2900ms);
    EXPECT_LE(again_at - ended_at, 8s);
    EXPECT_EQ(line_at(supervisor, 3).first, CHILD_ENDED);
    EXPECT_EQ(supervisor.stdout_text(), "");
}

// Nobody at the console: the line once, and nothing at the looks after it.
TEST(SuperviseProgram, NobodyAtTheConsoleIsOneLineThenSilence) {
    qhr::testing::TempDir dir;
    HostRun supervisor(QHR_HOST_PROGRAM, {"supervise", "x"}, environment(false), dir.path());
    EXPECT_EQ(line_at(supervisor, 0).first, NOBODY);
    // Past the second look, 3 s after the first.
    EXPECT_FALSE(supervisor.wait_line([](const std::string&) { return true; }, 4s, 1));
    EXPECT_EQ(supervisor.line_count(), 1u);
}

} // namespace
