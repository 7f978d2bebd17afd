// The question box and the stop mark on private Xvfb screens, driven by
// xdotool as a person at the screen would drive them: the texts, the keyboard
// rule, the click grace, the time-out, the mark's place and its one click.
#include "windows_question.hpp"

#include <atomic>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "mark_record.hpp"

#include "linux/x_windows.hpp"
#include "linux/xvfb.hpp"

namespace qhr {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::Place;
using test::XWindows;
using testing::becomes;
using testing::MarkRecord;

void xdotool(const std::string& words) {
    ASSERT_EQ(std::system(("xdotool " + words).c_str()), 0) << words;
}

void click_at(const Place& p) {
    xdotool(fmt::format("mousemove {} {} click 1", p.x + p.width / 2, p.y + p.height / 2));
}

class QuestionBox : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(xvfb.ok());
        ASSERT_TRUE(screen.ok());
    }
    // Asks on a thread of its own; gives once the box is up.
    std::future<AskResult> ask(std::uint16_t seconds) {
        auto answer = std::async(std::launch::async, [seconds] { return ask_at_screen(seconds); });
        box = screen.wait_for(QUESTION_CAPTION);
        seen = Clock::now();
        EXPECT_NE(box, 0u);
        // Keys go where the focus is: the box takes it once it is up.
        EXPECT_TRUE(screen.focus_becomes(box));
        return answer;
    }

    test::Xvfb xvfb{"1024x768x24"};
    XWindows screen;
    Window box = 0;
    Clock::time_point seen;
};

TEST_F(QuestionBox, ShowsItsCaptionTextAndButtonsInTheMiddleWithTheKeyboard) {
    auto answer = ask(45);
    ASSERT_NE(box, 0u);
    EXPECT_NE(screen.find(question_text(45)), 0u);
    const Window yes = screen.find("Yes");
    const Window no = screen.find("No");
    ASSERT_NE(yes, 0u);
    ASSERT_NE(no, 0u);
    const Place p = screen.place(box);
    EXPECT_NEAR(p.x + p.width / 2, 512, 2);
    EXPECT_NEAR(p.y + p.height / 2, 384, 2);
    EXPECT_LT(screen.place(yes).x, screen.place(no).x);

    xdotool("key N");
    EXPECT_EQ(answer.get(), AskResult::No);
    EXPECT_TRUE(screen.gone_within(QUESTION_CAPTION));
}

TEST_F(QuestionBox, OnlyNOrEscapeDoAnythingFromTheKeyboard) {
    for (const char* key : {"n", "Escape"}) {
        SCOPED_TRACE(key);
        auto answer = ask(30);
        ASSERT_NE(box, 0u);
        // Enter and Space would choose a button in a box of the system's.
        xdotool("key y Y Return space Tab alt+F4 KP_Enter");
        EXPECT_EQ(answer.wait_for(300ms), std::future_status::timeout);
        xdotool(fmt::format("key {}", key));
        EXPECT_EQ(answer.get(), AskResult::No);
        EXPECT_TRUE(screen.gone_within(QUESTION_CAPTION));
    }
}

TEST_F(QuestionBox, AClickCountsOnlyAfterTheGrace) {
    auto answer = ask(30);
    ASSERT_NE(box, 0u);
    const Place yes = screen.place(screen.find("Yes"));
    std::this_thread::sleep_until(seen + 1000ms);
    click_at(yes);
    EXPECT_EQ(answer.wait_for(300ms), std::future_status::timeout);
    std::this_thread::sleep_until(seen + 1700ms);
    click_at(yes);
    EXPECT_EQ(answer.get(), AskResult::Yes);
}

TEST_F(QuestionBox, AClickOnNoAfterTheGraceIsNo) {
    auto answer = ask(30);
    ASSERT_NE(box, 0u);
    std::this_thread::sleep_until(seen + 1600ms);
    click_at(screen.place(screen.find("No")));
    EXPECT_EQ(answer.get(), AskResult::No);
}

TEST_F(QuestionBox, NoAnswerTimesOutAfterTheSeconds) {
    const auto started = Clock::now();
    auto answer = ask(2);
    ASSERT_NE(box, 0u);
    EXPECT_EQ(answer.get(), AskResult::TimedOut);
    const auto took = Clock::now() - started;
    EXPECT_GE(took, 2s);
    EXPECT_LT(took, 3500ms);
    EXPECT_TRUE(screen.gone_within(QUESTION_CAPTION));
}

TEST_F(QuestionBox, StaysAboveAWindowMappedOverIt) {
    auto answer = ask(30);
    ASSERT_NE(box, 0u);
    Display* d = screen.display();
    Window cover = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1024, 768, 0, 0, 0);
    XMapRaised(d, cover);
    XSync(d, False);
    bool above = false;
    for (int i = 0; i < 100 && !above; ++i) {
        std::this_thread::sleep_for(20ms);
        const std::vector<Window> order = screen.stacking();
        above = std::find(order.begin(), order.end(), box) >
                std::find(order.begin(), order.end(), cover);
    }
    EXPECT_TRUE(above);
    xdotool("key n");
    EXPECT_EQ(answer.get(), AskResult::No);
    XDestroyWindow(d, cover);
    XSync(d, False);
}

class Mark : public ::testing::TestWithParam<std::pair<const char*, Place>> {};

TEST_P(Mark, ItsPlaceAndItsOneClick) {
    test::Xvfb xvfb(GetParam().first);
    ASSERT_TRUE(xvfb.ok());
    XWindows screen;
    ASSERT_TRUE(screen.ok());
    MarkRecord record;
    StopMark mark(record.log());
    show_mark(mark, [&] { ++record.first; });
    const Window window = screen.find(MARK_TEXT);
    ASSERT_NE(window, 0u);
    EXPECT_EQ(screen.place(window), GetParam().second);
    EXPECT_TRUE(screen.override_redirect(window));
    EXPECT_NE(screen.focus(), window);

    click_at(screen.place(window));
    EXPECT_TRUE(screen.gone_within(MARK_TEXT));
    EXPECT_TRUE(becomes(record.first, 1));
    EXPECT_EQ(record.taken(),
              (std::vector<std::string>{"the person clicked the mark: the viewer is stopped"}));
    const auto started = Clock::now();
    remove_mark(mark);
    EXPECT_LT(Clock::now() - started, 1s);
    EXPECT_EQ(record.first, 1);
}

INSTANTIATE_TEST_SUITE_P(Screens, Mark,
                         ::testing::Values(std::pair{"1920x1080x24", Place{630, 0, 660, 30}},
                                           std::pair{"600x400x24", Place{0, 0, 660, 30}}));

TEST(MarkAgain, AMarkShownOverAnotherDropsItsActionUnrun) {
    test::Xvfb xvfb("1024x768x24");
    ASSERT_TRUE(xvfb.ok());
    XWindows screen;
    ASSERT_TRUE(screen.ok());
    MarkRecord record;
    {
        StopMark mark(record.log());
        show_mark(mark, [&] { ++record.first; });
        ASSERT_NE(screen.find(MARK_TEXT), 0u);
        show_mark(mark, [&] { ++record.second; });
        // One mark is up, the second's.
        EXPECT_EQ(screen.count_top(MARK_TEXT), 1);
        click_at(screen.place(screen.find(MARK_TEXT)));
        EXPECT_TRUE(screen.gone_within(MARK_TEXT));
        EXPECT_TRUE(becomes(record.second, 1));
        EXPECT_EQ(record.first, 0);
        EXPECT_EQ(record.second, 1);

        // Dropping the holder takes a mark that is up down, unrun.
        show_mark(mark, [&] { ++record.first; });
        ASSERT_NE(screen.find(MARK_TEXT), 0u);
    }
    EXPECT_EQ(screen.find(MARK_TEXT), 0u);
    EXPECT_EQ(record.first, 0);
    // Removing with none up does nothing.
    StopMark none(record.log());
    remove_mark(none);
}

// The screen going away under the box and the mark: the box answers No at
// once, as a box that fails does, and the mark goes without its action.
TEST(QuestionScreenGone, TheBoxAnswersNoAndTheMarkGoesUnrun) {
    test::Xvfb xvfb("1024x768x24");
    ASSERT_TRUE(xvfb.ok());
    MarkRecord record;
    StopMark mark(record.log());
    std::future<AskResult> answer;
    {
        // This test's own connection is closed before the server goes.
        XWindows screen;
        ASSERT_TRUE(screen.ok());
        show_mark(mark, [&] { ++record.first; });
        ASSERT_NE(screen.find(MARK_TEXT), 0u);
        answer = std::async(std::launch::async, [] { return ask_at_screen(60); });
        ASSERT_NE(screen.wait_for(QUESTION_CAPTION), 0u);
    }
    const auto gone = Clock::now();
    xvfb.end();
    EXPECT_EQ(answer.get(), AskResult::No);
    EXPECT_LT(Clock::now() - gone, 5s);
    remove_mark(mark);
    EXPECT_EQ(record.first, 0);
    EXPECT_TRUE(record.taken().empty());
}

} // namespace
} // namespace qhr
