// The Windows service QuorSSHHostRdp: the dispatcher call, the service's main
// function and control handler, the loop that keeps a `service` child running
// while someone is at the console, and the service log with its cut at 1 MiB.
//
// The loop and the child's command line are portable and tested in both
// builds; the service control manager exists only on Windows, so the Linux
// stand-in of run_windows_service fails as Windows does outside it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/os_string.hpp"

#ifdef _WIN32
#include <atomic>
#endif

namespace qhr {

inline constexpr std::wstring_view SERVICE_NAME = L"QuorSSHHostRdp";

// Past this many bytes the log is cut while a child runs.
inline constexpr std::uint64_t LOG_LIMIT = 1048576;
// Between two looks for someone at the console, and after a child has ended.
inline constexpr std::chrono::seconds SERVICE_PAUSE{3};
// How often a stop request is looked for and a running child's log measured.
inline constexpr std::chrono::nanoseconds SERVICE_POLL_INTERVAL{200'000'000};

inline constexpr std::string_view SERVICE_NOBODY_LINE =
    "nobody is at the console (or this does not run as SYSTEM): waiting for someone";
inline constexpr std::string_view SERVICE_SOMEONE_LINE =
    "someone is at the console: starting the service";
inline constexpr std::string_view NOT_STARTED_BY_SCM =
    "not started by the service control manager (winservice is what a Windows service runs; use "
    "supervise by hand)";

// The process of the Windows service (declared with the other modes in
// modes.hpp): returns once the service has stopped.
Result<void> run_windows_service(std::span<const OsString> words);

// The service log for the words after `winservice`: the second word (the
// credential file) with ".log" appended; none with fewer than two words.
std::optional<std::filesystem::path> service_log_path(std::span<const OsString> words);

// The single line a cut log starts anew with.
std::string rotation_note(std::uint64_t limit);

// Cuts the file to the rotation note when it is longer than limit: true when
// it was cut, false when it was within the limit.
Result<bool> rotate_log(const std::filesystem::path& path, std::uint64_t limit);

// One word for a Windows command line, quoted so that the usual parsing
// (CommandLineToArgvW, the C runtime's) gives it back unchanged.
OsString quote_word(OsStringView word);

// The child's command line: the program's path in quotes, `service`, then
// every word quoted as needed.
OsString service_child_command_line(OsStringView program, std::span<const OsString> words);

// What the service loop does to the world, apart so that a script can stand
// in for the console, the child and the clock.
class ServiceSteps {
public:
    virtual ~ServiceSteps() = default;
    virtual bool stop_requested() = 0;
    virtual bool someone_at_console() = 0;
    // One whole line into the log; dropped when there is none.
    virtual void write_line(std::string_view line) = 0;
    // Starts this program as a `service` child; false when it could not be.
    virtual bool start_child() = 0;
    // Without waiting: whether the child has ended (true too when that cannot
    // be told).
    virtual bool child_ended() = 0;
    // Terminates the child and waits for its end.
    virtual void end_child() = 0;
    // Lets go of the child's handles.
    virtual void close_child() = 0;
    // Cuts the log when it has grown past LOG_LIMIT (only with a log path).
    virtual void measure_log() = 0;
    virtual std::chrono::steady_clock::time_point now() = 0;
    virtual void sleep(std::chrono::nanoseconds interval) = 0;
};

// Looks for someone at the console, runs a child while someone is there and
// pauses between, until a stop is requested.
void service_loop(ServiceSteps& steps);

#ifdef _WIN32
// Set once a stop or shutdown has been asked for; never cleared.
extern std::atomic<bool> SERVICE_STOP_REQUESTED;
// The status handle that service_main registered, 0 before.
extern std::atomic<std::uintptr_t> SERVICE_STATUS_HANDLE;

// The service's main function as the dispatcher calls it; its words are not
// used (the service's own are those after `winservice`).
void service_main(unsigned long argc, wchar_t** argv);

// Gives 0 for STOP, SHUTDOWN and INTERROGATE, ERROR_CALL_NOT_IMPLEMENTED (120)
// for everything else; a stop is reported as pending and then requested.
unsigned long service_control_handler(unsigned long control, unsigned long event_type,
                                      void* event_data, void* context);
#endif

} // namespace qhr
