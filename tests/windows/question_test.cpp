// The question box and the stop mark under Wine on an X screen, driven by
// xdotool as a person at the screen would drive them. Wine maps the desktop
// one to one onto the X screen; keys reach the box while the pointer is over
// it, and MessageBoxW returns some time after what closed it.
#include "windows_question.hpp"

#include <windows.h>

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "mark_record.hpp"

#include "base/os_string.hpp"

namespace qhr {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::becomes;
using testing::MarkRecord;

// Runs xdotool, a Unix program, from this Windows process. Wine gives no
// handle to wait on for a Unix process: a shell writes xdotool's exit code
// into a file once it is done, and the test waits for that file.
void xdotool(const std::string& words) {
    static std::atomic<int> runs{0};
    const std::string done =
        fmt::format("/tmp/quorssh-host-rdp-test-{}-{}", GetCurrentProcessId(), runs++);
    std::wstring command = os_string(
        fmt::format("Z:\\bin\\sh -c \"xdotool {} >/dev/null; echo $? >{}.part && mv {}.part {}\"",
                    words, done, done, done));
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    ASSERT_TRUE(CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                               nullptr, &startup, &process))
        << GetLastError();
    const std::wstring windows_path = os_string("Z:" + done);
    std::string code;
    for (int i = 0; i < 1000 && code.empty(); ++i) {
        Sleep(10);
        HANDLE file = CreateFileW(windows_path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) {
            continue;
        }
        char text[16] = {};
        DWORD got = 0;
        ReadFile(file, text, sizeof text - 1, &got, nullptr);
        CloseHandle(file);
        code.assign(text, got);
    }
    DeleteFileW(windows_path.c_str());
    EXPECT_EQ(code, "0\n") << words;
}

void click_at(const RECT& r) {
    xdotool(fmt::format("mousemove {} {} click 1", (r.left + r.right) / 2, (r.top + r.bottom) / 2));
}

RECT rect_of(HWND window) {
    RECT r{};
    GetWindowRect(window, &r);
    return r;
}

std::wstring text_of(HWND window) {
    wchar_t text[512] = {};
    GetWindowTextW(window, text, 512);
    return text;
}

HWND wait_for_window(const wchar_t* window_class, const std::wstring& title) {
    for (int i = 0; i < 500; ++i) {
        HWND found = FindWindowW(window_class, title.c_str());
        if (found != nullptr && IsWindowVisible(found)) {
            return found;
        }
        Sleep(10);
    }
    return nullptr;
}

bool gone_within(const wchar_t* window_class, const std::wstring& title,
                 std::chrono::milliseconds time) {
    const auto until = Clock::now() + time;
    while (Clock::now() < until) {
        HWND found = FindWindowW(window_class, title.c_str());
        if (found == nullptr || !IsWindowVisible(found)) {
            return true;
        }
        Sleep(10);
    }
    return false;
}

class QuestionBox : public ::testing::Test {
protected:
    std::future<AskResult> ask(std::uint16_t seconds) {
        auto answer = std::async(std::launch::async, [seconds] { return ask_at_screen(seconds); });
        box = wait_for_window(L"#32770", os_string(QUESTION_CAPTION));
        seen = Clock::now();
        EXPECT_NE(box, nullptr);
        return answer;
    }
    // Keys reach the box under Wine while the pointer is over it.
    void key(const std::string& keys) {
        const RECT r = rect_of(box);
        xdotool(fmt::format("mousemove {} {} key {}", (r.left + r.right) / 2, r.top + 30, keys));
    }

    HWND box = nullptr;
    Clock::time_point seen;
};

TEST_F(QuestionBox, HasItsCaptionTextAndButtonsAndTakesNFromTheKeyboard) {
    auto answer = ask(45);
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(text_of(box), os_string(QUESTION_CAPTION));
    std::vector<std::wstring> texts;
    EnumChildWindows(
        box,
        [](HWND child, LPARAM into) {
            reinterpret_cast<std::vector<std::wstring>*>(into)->push_back(text_of(child));
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&texts));
    EXPECT_NE(std::find(texts.begin(), texts.end(), os_string(question_text(45))), texts.end());
    ASSERT_NE(GetDlgItem(box, IDYES), nullptr);
    ASSERT_NE(GetDlgItem(box, IDNO), nullptr);
    // Topmost, as a system-modal box is.
    EXPECT_NE(GetWindowLongW(box, GWL_EXSTYLE) & WS_EX_TOPMOST, 0);

    key("y Return space");
    EXPECT_EQ(answer.wait_for(2500ms), std::future_status::timeout);
    key("n");
    EXPECT_EQ(answer.get(), AskResult::No);
}

TEST_F(QuestionBox, AClickOnYesBeforeTheGraceIsSwallowed) {
    auto answer = ask(30);
    ASSERT_NE(box, nullptr);
    const RECT yes = rect_of(GetDlgItem(box, IDYES));
    std::this_thread::sleep_until(seen + 1000ms);
    click_at(yes);
    // Long enough for a box that took the click to have returned.
    EXPECT_EQ(answer.wait_for(3500ms), std::future_status::timeout);
    key("n");
    EXPECT_EQ(answer.get(), AskResult::No);
}

TEST_F(QuestionBox, AClickOnYesAfterTheGraceAllows) {
    auto answer = ask(30);
    ASSERT_NE(box, nullptr);
    std::this_thread::sleep_until(seen + 1600ms);
    click_at(rect_of(GetDlgItem(box, IDYES)));
    EXPECT_EQ(answer.get(), AskResult::Yes);
}

TEST_F(QuestionBox, NoAnswerTimesOut) {
    const auto started = Clock::now();
    auto answer = ask(5);
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(answer.get(), AskResult::TimedOut);
    const auto took = Clock::now() - started;
    EXPECT_GE(took, 5s);
    EXPECT_LT(took, 10s);
    EXPECT_TRUE(gone_within(L"#32770", os_string(QUESTION_CAPTION), 3s));
}

TEST(StopMark, ItsPlaceAndItsOneClick) {
    MarkRecord record;
    StopMark mark(record.log());
    show_mark(mark, [&] { ++record.first; });
    HWND window = wait_for_window(L"Button", os_string(MARK_TEXT));
    ASSERT_NE(window, nullptr);
    const int x = mark_x(GetSystemMetrics(SM_CXSCREEN));
    const RECT r = rect_of(window);
    EXPECT_EQ(r.left, x);
    EXPECT_EQ(r.top, 0);
    EXPECT_EQ(r.right - r.left, MARK_WIDTH);
    EXPECT_EQ(r.bottom - r.top, MARK_HEIGHT);
    EXPECT_NE(GetWindowLongW(window, GWL_EXSTYLE) & WS_EX_TOPMOST, 0);

    click_at(r);
    EXPECT_TRUE(becomes(record.first, 1));
    EXPECT_TRUE(gone_within(L"Button", os_string(MARK_TEXT), 3s));
    EXPECT_EQ(record.taken(),
              (std::vector<std::string>{"the person clicked the mark: the viewer is stopped"}));
    const auto started = Clock::now();
    remove_mark(mark);
    EXPECT_LT(Clock::now() - started, 1s);
    EXPECT_EQ(record.first, 1);
}

TEST(StopMark, AMarkShownOverAnotherDropsItsActionUnrun) {
    MarkRecord record;
    {
        StopMark mark(record.log());
        show_mark(mark, [&] { ++record.first; });
        show_mark(mark, [&] { ++record.second; });
        HWND window = wait_for_window(L"Button", os_string(MARK_TEXT));
        ASSERT_NE(window, nullptr);
        click_at(rect_of(window));
        EXPECT_TRUE(becomes(record.second, 1));
        EXPECT_EQ(record.first, 0);
        // Dropping the holder takes a mark that is up down, unrun.
        show_mark(mark, [&] { ++record.first; });
        ASSERT_NE(wait_for_window(L"Button", os_string(MARK_TEXT)), nullptr);
    }
    EXPECT_TRUE(gone_within(L"Button", os_string(MARK_TEXT), 3s));
    EXPECT_EQ(record.first, 0);
}

} // namespace
} // namespace qhr
