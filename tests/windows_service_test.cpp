// The Windows service's loop over a scripted console, child and clock, and the
// log's cut on real files.
#include "windows_service.hpp"

#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "temp_dir.hpp"
#include "windows_secret_file.hpp"

namespace qhr {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using testing::put_file;
using testing::read_file;
using testing::TempDir;

// A console whose presence is scripted look by look (the last answer stays),
// children that run for a given number of looks, and a clock that moves only
// when the loop sleeps. Every step is recorded with the time in ms.
class ScriptedSteps final : public ServiceSteps {
public:
    std::vector<bool> presence{true};
    std::vector<bool> starts;            // results of the starts, then true
    int child_looks = 1000000;           // looks a child runs for
    std::chrono::milliseconds stop_at{}; // when the stop is asked for; 0: never
    std::vector<std::string> events;

    bool stop_requested() override { return stop_at.count() > 0 && elapsed() >= stop_at; }
    bool someone_at_console() override {
        bool present = presence[std::min(looks_, presence.size() - 1)];
        ++looks_;
        record(present ? "someone" : "nobody");
        return present;
    }
    void write_line(std::string_view line) override { record(fmt::format("line {}", line)); }
    bool start_child() override {
        bool started = starts_used_ < starts.size() ? starts[starts_used_] : true;
        ++starts_used_;
        record(started ? "start" : "start failed");
        child_left_ = child_looks;
        return started;
    }
    bool child_ended() override { return child_left_-- <= 0; }
    void end_child() override { record("end"); }
    void close_child() override { record("close"); }
    void measure_log() override { ++measures; }
    std::chrono::steady_clock::time_point now() override { return clock_; }
    void sleep(std::chrono::nanoseconds interval) override { clock_ += interval; }

    std::chrono::milliseconds elapsed() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(clock_ - start_);
    }
    int measures = 0;

private:
    void record(std::string what) {
        events.push_back(fmt::format("{} {}", elapsed().count(), what));
    }
    std::chrono::steady_clock::time_point start_{};
    std::chrono::steady_clock::time_point clock_{};
    std::size_t looks_ = 0;
    std::size_t starts_used_ = 0;
    int child_left_ = 0;
};

const std::string NOBODY = "line quorssh-host-rdp: nobody is at the console (or this does not run "
                           "as SYSTEM): waiting for someone\n";
const std::string SOMEONE =
    "line quorssh-host-rdp: someone is at the console: starting the service\n";

TEST(ServiceLoop, NobodyThenSomeone) {
    ScriptedSteps steps;
    steps.presence = {false, false, true, false};
    steps.child_looks = 2;
    steps.stop_at = 12100ms;
    service_loop(steps);
    // The nobody line once, the someone line and the child in the same pass;
    // the child's end starts no line, a new spell of nobody does.
    EXPECT_THAT(steps.events, ElementsAre("0 nobody", "0 " + NOBODY, "3000 nobody", "6000 someone",
                                          "6000 " + SOMEONE, "6000 start", "6400 close",
                                          "9400 nobody", "9400 " + NOBODY));
    EXPECT_EQ(steps.measures, 2);
    EXPECT_EQ(steps.elapsed(), 12200ms);
}

TEST(ServiceLoop, SomeoneFromTheStartAndChildrenStartedAgain) {
    ScriptedSteps steps;
    steps.starts = {true, false, true};
    steps.child_looks = 0;
    steps.stop_at = 6100ms;
    service_loop(steps);
    // No line at all; a child that could not be started is tried after the
    // pause like one that ended.
    EXPECT_THAT(steps.events,
                ElementsAre("0 someone", "0 start", "0 close", "3000 someone", "3000 start failed",
                            "6000 someone", "6000 start", "6000 close"));
    EXPECT_EQ(steps.measures, 0);
}

TEST(ServiceLoop, StopEndsTheRunningChildWithinOnePoll) {
    ScriptedSteps steps;
    steps.stop_at = 1050ms;
    service_loop(steps);
    EXPECT_THAT(steps.events, ElementsAre("0 someone", "0 start", "1200 end", "1200 close"));
    // The log is measured at each look while the child runs, not after.
    EXPECT_EQ(steps.measures, 6);
    EXPECT_EQ(steps.elapsed(), 1200ms);
}

TEST(ServiceLoop, StopDuringThePauseEndsItWithinOnePoll) {
    ScriptedSteps steps;
    steps.presence = {false};
    steps.stop_at = 4500ms;
    service_loop(steps);
    EXPECT_THAT(steps.events, ElementsAre("0 nobody", "0 " + NOBODY, "3000 nobody"));
    EXPECT_EQ(steps.elapsed(), 4600ms);
}

TEST(ServiceLogPath, SecondWordWithLogAppended) {
    std::vector<OsString> two{QHR_OS("3390"), QHR_OS("cred.json")};
    EXPECT_EQ(service_log_path(two), std::filesystem::path(QHR_OS("cred.json.log")));
    std::vector<OsString> one{QHR_OS("3390")};
    EXPECT_EQ(service_log_path(one), std::nullopt);
}

TEST(RotateLog, CutOnlyPastTheLimit) {
    TempDir dir;
    const auto path = dir.path() / "cred.json.log";
    put_file(path, std::string(LOG_LIMIT, 'x'));
    auto kept = rotate_log(path, LOG_LIMIT);
    ASSERT_TRUE(kept) << kept.error().alternate();
    EXPECT_FALSE(*kept);
    EXPECT_EQ(std::filesystem::file_size(path), LOG_LIMIT);

    put_file(path, std::string(LOG_LIMIT + 1, 'x'));
    auto cut = rotate_log(path, LOG_LIMIT);
    ASSERT_TRUE(cut) << cut.error().alternate();
    EXPECT_TRUE(*cut);
    EXPECT_EQ(read_file(path),
              "quorssh-host-rdp: the log was started anew (it had grown past 1048576 bytes)\n");
}

TEST(RotateLog, MissingFileGivesItsOsError) {
    TempDir dir;
    auto r = rotate_log(dir.path() / "missing.log", LOG_LIMIT);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), EndsWith("(os error 2)"));
}

TEST(RotateLog, AppendsThroughAnOpenAppendHandleFollowTheNote) {
    TempDir dir;
    const auto path = dir.path() / "cred.json.log";
    ASSERT_TRUE(write_private_file(path, {}));
    auto appender = open_own_log(path);
    ASSERT_TRUE(appender) << appender.error().alternate();
    ASSERT_TRUE(appender->write(std::string(100, 'a') + "\n"));
    auto cut = rotate_log(path, 50);
    ASSERT_TRUE(cut) << cut.error().alternate();
    EXPECT_TRUE(*cut);
    ASSERT_TRUE(appender->write("later\n"));
    EXPECT_EQ(read_file(path), rotation_note(50) + "later\n");
}

} // namespace
} // namespace qhr
