// The question box and the stop mark on Windows: a system-modal message box
// whose thread filters what reaches it, with a timer thread that answers No
// when the time is up; and a topmost push button on a thread of its own.
#include "windows_question.hpp"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <optional>
#include <thread>

#include "base/os_string.hpp"
#include "base/thread.hpp"

namespace qhr {

namespace {

using Clock = std::chrono::steady_clock;

constexpr UINT QUESTION_STYLE =
    MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2 | MB_SYSTEMMODAL | MB_SETFOREGROUND;
static_assert(QUESTION_STYLE == 0x11124);
constexpr DWORD MARK_EX_STYLE = WS_EX_NOACTIVATE | WS_EX_TOOLWINDOW | WS_EX_TOPMOST;
static_assert(MARK_EX_STYLE == 0x08000088);
constexpr DWORD MARK_STYLE = WS_POPUP | WS_VISIBLE | WS_BORDER;
static_assert(MARK_STYLE == 0x90800000);

// Set while this thread's box is up; the hook reads it.
thread_local std::optional<Clock::time_point> shown_at;

using Flag = std::shared_ptr<std::atomic<bool>>;

BOOL CALLBACK post_no_to_dialogs(HWND window, LPARAM) {
    wchar_t name[16];
    const int got = std::clamp(GetClassNameW(window, name, 16), 0, 16);
    // The dialog class: the message box.
    if (std::wstring_view(name, static_cast<std::size_t>(got)) == L"#32770") {
        PostMessageW(window, WM_COMMAND, IDNO, 0);
    }
    return TRUE;
}

void question_timer(Flag done, Flag timed_out, DWORD thread_id, std::uint16_t seconds) {
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < deadline) {
        if (done->load()) {
            return;
        }
        std::this_thread::sleep_for(TIMER_POLL);
    }
    timed_out->store(true);
    // Again and again, until the box has closed: a post may come before the
    // box's window is there, or be lost.
    while (!done->load()) {
        EnumThreadWindows(thread_id, post_no_to_dialogs, 0);
        std::this_thread::sleep_for(NO_REPEAT);
    }
}

LRESULT CALLBACK question_hook_proc(int code, WPARAM wparam, LPARAM lparam) {
    if (code != MSGF_DIALOGBOX || lparam == 0) {
        return CallNextHookEx(nullptr, code, wparam, lparam);
    }
    const MSG* message = reinterpret_cast<const MSG*>(lparam);
    const Clock::duration elapsed = shown_at ? Clock::now() - *shown_at : Clock::duration{};
    if (!question_message_passes(message->message, message->wParam, grace_passed(elapsed))) {
        return 1;
    }
    return CallNextHookEx(nullptr, code, wparam, lparam);
}

} // namespace

AskResult ask_at_screen(std::uint16_t seconds) {
    const std::wstring text = os_string(question_text(seconds));
    const std::wstring caption = os_string(QUESTION_CAPTION);
    const DWORD thread_id = GetCurrentThreadId();
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto timed_out = std::make_shared<std::atomic<bool>>(false);
    std::thread timer = spawn_thread(question_timer, done, timed_out, thread_id, seconds);

    shown_at = Clock::now();
    bool yes = false;
    // Without the filter the box would take Yes from the keyboard: no box.
    if (HHOOK hook = SetWindowsHookExW(WH_MSGFILTER, question_hook_proc, nullptr, thread_id)) {
        yes = MessageBoxW(nullptr, text.c_str(), caption.c_str(), QUESTION_STYLE) == IDYES;
        UnhookWindowsHookEx(hook);
    }
    shown_at.reset();
    done->store(true);
    timer.join();
    if (timed_out->load()) {
        return AskResult::TimedOut;
    }
    return yes ? AskResult::Yes : AskResult::No;
}

struct StopMark::Shown {
    DWORD thread_id = 0;
    std::thread thread;
};

void StopMark::ShownDeleter::operator()(Shown* shown) const {
    delete shown;
}

namespace {

void mark_thread(std::promise<DWORD> started, std::function<void(std::string_view)> log,
                 StopAction action) {
    const std::wstring text = os_string(MARK_TEXT);
    HWND window = CreateWindowExW(MARK_EX_STYLE, L"BUTTON", text.c_str(), MARK_STYLE,
                                  mark_x(GetSystemMetrics(SM_CXSCREEN)), 0, MARK_WIDTH, MARK_HEIGHT,
                                  nullptr, nullptr, nullptr, nullptr);
    // Whether or not the window was made: show_mark waits for this.
    started.set_value(GetCurrentThreadId());
    if (window == nullptr) {
        log("the mark could not be shown");
        return;
    }
    bool clicked = false;
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        if (message.message == WM_LBUTTONUP && message.hwnd == window) {
            clicked = true;
            break;
        }
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    DestroyWindow(window);
    if (clicked) {
        log("the person clicked the mark: the viewer is stopped");
        action();
    }
}

} // namespace

void show_mark(StopMark& mark, StopAction action) {
    remove_mark(mark);
    std::promise<DWORD> started;
    std::future<DWORD> reported = started.get_future();
    std::thread thread = spawn_thread(mark_thread, std::move(started), mark.log, std::move(action));
    try {
        const DWORD thread_id = reported.get();
        mark.shown.reset(new StopMark::Shown{thread_id, std::move(thread)});
    } catch (const std::future_error&) {
        // The thread ended without its id, so it is waited for: detaching a
        // thread that has ended can cost the next thread its start
        // (base/thread.hpp).
        thread.join();
    }
}

void remove_mark(StopMark& mark) {
    if (!mark.shown) {
        return;
    }
    auto shown = std::move(mark.shown);
    // After a click the thread may have ended already.
    PostThreadMessageW(shown->thread_id, WM_QUIT, 0, 0);
    if (shown->thread.joinable()) {
        shown->thread.join();
    }
}

} // namespace qhr
