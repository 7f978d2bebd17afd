// The supervise loop over a scripted console, with a child program that ends
// as each test tells it.
#include "main_supervise.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <vector>

#include "temp_dir.hpp"

namespace qhr {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string NOBODY = "quorssh-host-rdp: nobody is at the console (or this does "
                           "not run as SYSTEM): waiting for someone";
const std::string SOMEONE = "quorssh-host-rdp: someone is at the console: starting the service";

std::string ended(std::string_view how) {
    return fmt::format("quorssh-host-rdp: the service ended ({}); starting it again", how);
}

TEST(Supervise, HowTheChildEnded) {
    struct Case {
        ProcessEnd end;
        const char* text;
    };
    const Case cases[] = {
        {{0, 0, {}}, "exit code: 0"},
        {{3, 0, {}}, "exit code: 3"},
        {{0x7FFFFFFF, 0, {}}, "exit code: 2147483647"},
        {{0x80000000, 0, {}}, "exit code: 0x80000000"},
        {{0xC0000005, 0, {}}, "exit code: 0xc0000005"},
        {{0xFFFFFFFF, 0, {}}, "exit code: 0xffffffff"},
        {{0, 9, "SIGKILL"}, "signal: 9 (SIGKILL)"},
        {{0, 40, {}}, "signal: 40"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(process_end_text(c.end), c.text);
    }
}

// A console that answers each look as scripted, and the lines the loop wrote.
struct Supervised {
    qhr::testing::TempDir dir;
    std::vector<bool> console;
    std::size_t looked = 0;
    std::vector<std::string> lines;

    std::filesystem::path notes() const { return dir / "notes"; }

    // Runs the loop for as many looks as the console has answers; gives how
    // long it took.
    Clock::duration supervise(const OsString& program, std::vector<std::string> words) {
        SuperviseSettings settings;
        settings.someone_at_console = [this] {
            return console.at(looked++);
        };
        settings.pause = 20ms;
        settings.write_line = [this](std::string_view line) {
            lines.emplace_back(line);
        };
        settings.looks = console.size();
        std::vector<OsString> os_words{notes().native()};
        for (const std::string& w : words) {
            os_words.push_back(os_string(w));
        }
        auto start = Clock::now();
        qhr::supervise(program, os_words, settings);
        return Clock::now() - start;
    }
};

OsString child_program() {
    auto own = own_program_path();
    EXPECT_TRUE(own) << own.error().alternate();
    std::filesystem::path dir = std::filesystem::path(os_string(*own)).parent_path();
#ifdef _WIN32
    return (dir / L"supervise_child.exe").native();
#else
    return (dir / "supervise_child").native();
#endif
}

TEST(Supervise, SomeoneFromTheStartRunsTheChildAtOnceAndAgainAfterThePause) {
    Supervised run;
    run.console = {true, true};
    // Words that need quoting on Windows come back unchanged.
    Clock::duration took = run.supervise(
        child_program(), {"exit", "3", "x y", "a\"b", "", "c\\", "d e\\", "f\\\"g h\\\\"});
    EXPECT_EQ(run.lines, (std::vector<std::string>{ended("exit code: 3"), ended("exit code: 3")}));
    std::string words = "[exit][3][x y][a\"b][][c\\][d e\\][f\\\"g h\\\\]\n";
    EXPECT_EQ(qhr::testing::read_file(run.notes()), words + words);
    EXPECT_GE(took, 2 * 20ms);
}

TEST(Supervise, AChildThatCrashedIsReportedWithWhatEndedIt) {
    Supervised run;
    run.console = {true};
    run.supervise(child_program(), {"fault"});
#ifdef _WIN32
    EXPECT_EQ(run.lines, std::vector<std::string>{ended("exit code: 0xc0000005")});
#else
    EXPECT_EQ(run.lines, std::vector<std::string>{ended("signal: 15 (SIGTERM)")});
#endif
}

// The nobody line once for each spell of waiting, the someone line when it
// ends, none while someone stays.
TEST(Supervise, WaitingSpellsAreAnnouncedOnceAndEndWithTheSomeoneLine) {
    Supervised run;
    run.console = {false, false, false, true, true, false, true};
    run.supervise(child_program(), {"exit", "4"});
    EXPECT_EQ(run.lines, (std::vector<std::string>{NOBODY, SOMEONE, ended("exit code: 4"),
                                                   ended("exit code: 4"), NOBODY, SOMEONE,
                                                   ended("exit code: 4")}));
    EXPECT_EQ(run.looked, 7u);
}

TEST(Supervise, AChildThatCannotBeStartedIsTriedAgain) {
    Supervised run;
    run.console = {true, true};
    OsString missing = (run.dir / "missing").native();
    run.supervise(missing, {"exit", "0"});
    ASSERT_EQ(run.lines.size(), 2u);
    EXPECT_EQ(run.lines[0], run.lines[1]);
    // The system's message (Wine's differs from Windows's), then the code.
    EXPECT_TRUE(run.lines[0].starts_with("quorssh-host-rdp: the service could not be started ("))
        << run.lines[0];
#ifdef _WIN32
    EXPECT_TRUE(run.lines[0].ends_with(" (0x80070002)); trying again")) << run.lines[0];
#else
    EXPECT_TRUE(run.lines[0].ends_with("(No such file or directory (os error 2)); trying again"))
        << run.lines[0];
#endif
}

} // namespace
} // namespace qhr
