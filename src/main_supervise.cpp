#include "main_supervise.hpp"

#include <thread>
#include <utility>

#include "modes.hpp"

namespace qhr {

namespace {

constexpr std::string_view NOBODY_TEXT =
    "nobody is at the console (or this does not run as SYSTEM): waiting for someone";
constexpr std::string_view SOMEONE_TEXT = "someone is at the console: starting the service";

void default_line(std::string_view line) {
    std::string text(line);
    text += '\n';
    write_stderr(text);
}

// The line of one run of the child: it could not be started, or how it ended.
std::string run_line(const OsString& program, std::span<const OsString> words) {
    Result<StartedProcess> child = start_service_child(program, words);
    if (!child) {
        return fmt::format(
            "quorssh-host-rdp: the service could not be started ({:#}); trying again",
            child.error());
    }
    Result<ProcessEnd> end = wait_process_end(*child);
    std::string how =
        end ? process_end_text(*end) : fmt::format("its end could not be read: {:#}", end.error());
    return fmt::format("quorssh-host-rdp: the service ended ({}); starting it again", how);
}

} // namespace

std::string process_end_text(const ProcessEnd& end) {
    if (end.signal != 0) {
        if (end.signal_name.empty()) {
            return fmt::format("signal: {}", end.signal);
        }
        return fmt::format("signal: {} ({})", end.signal, end.signal_name);
    }
    if ((end.exit_code & 0x80000000u) != 0) {
        return fmt::format("exit code: 0x{:x}", end.exit_code);
    }
    return fmt::format("exit code: {}", end.exit_code);
}

void supervise(const OsString& program, std::span<const OsString> words,
               SuperviseSettings settings) {
    if (!settings.someone_at_console) {
        settings.someone_at_console = someone_at_console;
    }
    if (!settings.write_line) {
        settings.write_line = default_line;
    }
    bool waiting = false;
    for (std::uint64_t look = 0; !settings.looks || look < *settings.looks; ++look) {
        if (!settings.someone_at_console()) {
            if (!waiting) {
                settings.write_line(fmt::format("quorssh-host-rdp: {}", NOBODY_TEXT));
            }
            waiting = true;
            std::this_thread::sleep_for(settings.pause);
            continue;
        }
        if (waiting) {
            settings.write_line(fmt::format("quorssh-host-rdp: {}", SOMEONE_TEXT));
        }
        settings.write_line(run_line(program, words));
        std::this_thread::sleep_for(settings.pause);
        waiting = false;
    }
}

Error run_supervisor(std::span<const OsString> words) {
    Result<std::string> program = own_program_path();
    if (!program) {
        return std::move(program.error());
    }
    supervise(os_string(*program), words);
    // Without a bound on its looks the loop never ends.
    std::unreachable();
}

} // namespace qhr
