// The portable half of the Windows service: the loop over its steps, the
// child's command line and the log's path and note.
#include "windows_service.hpp"

namespace qhr {

std::optional<std::filesystem::path> service_log_path(std::span<const OsString> words) {
    if (words.size() < 2) {
        return std::nullopt;
    }
    return std::filesystem::path(words[1] + QHR_OS(".log"));
}

std::string rotation_note(std::uint64_t limit) {
    return fmt::format("quorssh-host-rdp: the log was started anew (it had grown past {} bytes)\n",
                       limit);
}

OsString quote_word(OsStringView word) {
    if (!word.empty() && word.find_first_of(QHR_OS(" \t\n\v\"")) == OsStringView::npos) {
        // Backslashes mean themselves unless a quote follows them.
        return OsString(word);
    }
    OsString out(1, OsChar('"'));
    std::size_t backslashes = 0;
    for (OsChar c : word) {
        if (c == OsChar('\\')) {
            ++backslashes;
            continue;
        }
        if (c == OsChar('"')) {
            // Each backslash before a quote is doubled, and the quote escaped.
            out.append(backslashes * 2 + 1, OsChar('\\'));
        } else {
            out.append(backslashes, OsChar('\\'));
        }
        out += c;
        backslashes = 0;
    }
    // Backslashes before the closing quote are doubled, so it stays a quote.
    out.append(backslashes * 2, OsChar('\\'));
    out += OsChar('"');
    return out;
}

OsString service_child_command_line(OsStringView program, std::span<const OsString> words) {
    // The program's own name is read up to the next quote, without escapes;
    // a path holds no quote.
    OsString line = QHR_OS("\"");
    line += program;
    line += QHR_OS("\" service");
    for (const OsString& word : words) {
        line += OsChar(' ');
        line += quote_word(word);
    }
    return line;
}

namespace {

void write_service_line(ServiceSteps& steps, std::string_view text) {
    steps.write_line(fmt::format("quorssh-host-rdp: {}\n", text));
}

// One child, watched until it ends or a stop is asked for.
void run_child(ServiceSteps& steps) {
    if (!steps.start_child()) {
        return;
    }
    while (true) {
        if (steps.stop_requested()) {
            steps.end_child();
            break;
        }
        if (steps.child_ended()) {
            break;
        }
        steps.measure_log();
        steps.sleep(SERVICE_POLL_INTERVAL);
    }
    steps.close_child();
}

// False when a stop was asked for during the pause.
bool pause(ServiceSteps& steps) {
    const auto deadline = steps.now() + SERVICE_PAUSE;
    while (steps.now() < deadline) {
        if (steps.stop_requested()) {
            return false;
        }
        steps.sleep(SERVICE_POLL_INTERVAL);
    }
    return true;
}

} // namespace

void service_loop(ServiceSteps& steps) {
    bool nobody_before = false;
    while (!steps.stop_requested()) {
        const bool present = steps.someone_at_console();
        if (nobody_before && present) {
            write_service_line(steps, SERVICE_SOMEONE_LINE);
        } else if (!nobody_before && !present) {
            write_service_line(steps, SERVICE_NOBODY_LINE);
        }
        nobody_before = !present;
        if (present) {
            run_child(steps);
        }
        if (!pause(steps)) {
            return;
        }
    }
}

} // namespace qhr
