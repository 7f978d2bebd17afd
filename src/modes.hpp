// The program's six modes, each called from the command line on the main thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/os_string.hpp"
#include "byte_stream.hpp"
#include "link.hpp"
#include "question.hpp"
#include "windows_pipes.hpp"

namespace qhr {

// Direct mode: serves this process's own screen; returns only with an error.
Error run_direct(std::uint16_t port);
// The service: serves the screen of a helper in the console user's session.
Error run_service(std::uint16_t port, const std::optional<std::filesystem::path>& credential_file,
                  std::optional<std::uint16_t> attended_seconds);
// The helper in the console user's session; ends only with an error.
Error run_helper(std::span<const OsString> words);
// Keeps a service child running while someone is at the console.
Error run_supervisor(std::span<const OsString> words);
// The process of the Windows service.
Result<void> run_windows_service(std::span<const OsString> words);
// The diagnostic probe.
Result<void> run_probe(std::uint16_t x, std::uint16_t y, const std::optional<OsString>& class_id);

// ---- the service's helper ------------------------------------------------------

// The exit codes of a service or probe process whose helper has gone.
inline constexpr std::uint32_t EXIT_HELPER_ENDED = 3;
inline constexpr std::uint32_t EXIT_CONSOLE_CHANGED = 4;
// The pause before each look at the console session.
inline constexpr std::chrono::seconds CONSOLE_POLL_INTERVAL{2};

// A started helper whose pipe ends are taken and whose screen is known. Its
// process handle and session went to the watchers.
struct HelperProcess {
    InputWriter input;
    FramesLink frames;
    // Present exactly when the helper was started attended.
    std::optional<QuestionPipes> question_pipes;
};

// Makes the pipes, starts the helper in the console user's session, starts
// the two watchers and takes the helper's pipe ends. A class id (the probe's)
// is handed to the helper to try.
Result<HelperProcess> start_helper(bool attended, const std::optional<std::string>& class_id);

// Waits for the helper to end, then ends the process with EXIT_HELPER_ENDED.
[[noreturn]] void watch_helper_exit(OsHandle process);
// Looks at the console every CONSOLE_POLL_INTERVAL; ends the process with
// EXIT_CONSOLE_CHANGED once it is no longer the helper's session.
[[noreturn]] void watch_console_session(std::uint32_t helper_session);

// Appends one line to the helper log in the temporary directory; never fails.
void helper_log(std::string_view text);

} // namespace qhr
