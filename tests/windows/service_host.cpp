// The program as the Windows service runs it, with a scripted `service` child
// in place of the real one: the service starts this file again, so its child
// is this script. The child writes its process id and words, then a numbered
// line every 100 ms on standard error (the service's log), for at most 60 s.
#include <windows.h>

#include <chrono>
#include <thread>

#include "base/os_string.hpp"
#include "main.hpp"

namespace {

int scripted_child(const std::vector<qhr::OsString>& words) {
    std::string line = fmt::format("child {}:", GetCurrentProcessId());
    for (std::size_t i = 1; i < words.size(); ++i) {
        line += fmt::format(" [{}]", qhr::display_text(words[i]));
    }
    qhr::write_stderr(line + "\n");
    for (int tick = 0; tick < 600; ++tick) {
        qhr::write_stderr(fmt::format("child {}: tick {}\n", GetCurrentProcessId(), tick));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return 0;
}

} // namespace

int main() {
    std::vector<qhr::OsString> words =
        qhr::command_line_words().value_or(std::vector<qhr::OsString>{});
    if (!words.empty() && words[0] == L"service") {
        return scripted_child(words);
    }
    return qhr::program_entry();
}
