// Supervise mode: a service child of this program kept running while someone
// is signed in at the console.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/os_string.hpp"
#include "windows_pipes.hpp"

namespace qhr {

// Between two looks for someone at the console, and after a child's end.
inline constexpr std::chrono::seconds SUPERVISE_PAUSE{3};

// How the child ended, for its line: "exit code: " and the code, in decimal,
// or as "0x" and lower-case hex when bit 31 is set (an exception's status on
// Windows); on Linux "signal: " with the number and name of a signal that
// ended it.
std::string process_end_text(const ProcessEnd& end);

// What the loop looks at, waits with and writes to; the real ones by default,
// and a bounded number of looks for a test.
struct SuperviseSettings {
    std::function<bool()> someone_at_console;
    std::chrono::steady_clock::duration pause = SUPERVISE_PAUSE;
    std::function<void(std::string_view)> write_line;
    // The loop returns after this many looks; without it, never.
    std::optional<std::uint64_t> looks;
};

// The loop: waits for someone at the console, runs the program with
// "service" and the words, reports its end and starts it again after the
// pause.
void supervise(const OsString& program, std::span<const OsString> words,
               SuperviseSettings settings = {});

} // namespace qhr
