#include "main.hpp"

#include <atomic>

#include "modes.hpp"
#include "windows_pipes.hpp"

namespace qhr {

Modes Modes::program() {
    return Modes{
        .direct = run_direct,
        .service = run_service,
        .helper = run_helper,
        .supervise = run_supervisor,
        .windows_service = run_windows_service,
        .probe = run_probe,
    };
}

Result<std::uint16_t> parse_u16(OsStringView word) {
    if (word.empty()) {
        return fail("cannot parse integer from empty string");
    }
    std::size_t i = word[0] == OsChar('+') ? 1 : 0;
    if (i == word.size()) {
        return fail("invalid digit found in string");
    }
    std::uint32_t value = 0;
    bool too_large = false;
    for (; i < word.size(); ++i) {
        OsChar c = word[i];
        if (c < OsChar('0') || c > OsChar('9')) {
            return fail("invalid digit found in string");
        }
        if (!too_large) {
            value = value * 10 + static_cast<std::uint32_t>(c - OsChar('0'));
            too_large = value > 65535;
        }
    }
    if (too_large) {
        return fail("number too large to fit in target type");
    }
    return static_cast<std::uint16_t>(value);
}

Result<std::uint16_t> parse_port(const OsString* word) {
    if (word == nullptr) {
        return DEFAULT_PORT;
    }
    return parse_u16(*word);
}

namespace {

Result<void> as_result(Error error) {
    return std::unexpected<Error>(std::move(error));
}

Result<void> dispatch_service(std::span<const OsString> rest, const Modes& modes) {
    std::optional<std::uint16_t> attended;
    if (rest.size() >= 3) {
        if (rest[2] != QHR_OS("attended")) {
            return failf("quorssh-host-rdp service [port] [file] [attended [seconds]]: not {}",
                         display_text(rest[2]));
        }
        attended = rest.size() >= 4 ? QHR_TRY(parse_u16(rest[3])) : DEFAULT_ASK_SECONDS;
    }
    std::uint16_t port = QHR_TRY(parse_port(rest.empty() ? nullptr : &rest[0]));
    std::optional<std::filesystem::path> file;
    if (rest.size() >= 2) {
        file = std::filesystem::path(rest[1]);
    }
    return as_result(modes.service(port, file, attended));
}

} // namespace

Result<void> dispatch(std::span<const OsString> words, const Modes& modes) {
    if (words.empty()) {
        return as_result(modes.direct(DEFAULT_PORT));
    }
    const OsString& first = words[0];
    std::span<const OsString> rest = words.subspan(1);
    if (first == QHR_OS("probe")) {
        if (rest.size() < 2) {
            return modes.probe(PROBE_POINTER.x, PROBE_POINTER.y, std::nullopt);
        }
        std::uint16_t x = QHR_TRY(parse_u16(rest[0]));
        std::uint16_t y = QHR_TRY(parse_u16(rest[1]));
        std::optional<OsString> class_id;
        if (rest.size() >= 3) {
            class_id = rest[2];
        }
        return modes.probe(x, y, class_id);
    }
    if (first == QHR_OS("helper")) {
        if (rest.size() < 2) {
            return fail("quorssh-host-rdp helper <frames pipe> <input pipe>");
        }
        return as_result(modes.helper(rest));
    }
    if (first == QHR_OS("service")) {
        return dispatch_service(rest, modes);
    }
    if (first == QHR_OS("supervise")) {
        return as_result(modes.supervise(rest));
    }
    if (first == QHR_OS("winservice")) {
        return modes.windows_service(rest);
    }
    std::uint16_t port = QHR_TRY(parse_port(&first));
    return as_result(modes.direct(port));
}

Result<void> run_main(const Modes& modes, const WordsSource& words_source) {
    QHR_TRY(harden_dll_search());
    std::vector<OsString> words = QHR_TRY(words_source());
    return dispatch(words, modes);
}

Result<void> run_main() {
    return run_main(Modes::program(), [] { return command_line_words(); });
}

namespace {
std::atomic<bool> ending{false};
} // namespace

bool process_ending() {
    return ending.load();
}

void mark_process_ending() {
    ending.store(true);
}

int program_entry() {
    use_binary_std_streams();
    Result<void> result = run_main();
    // The mode's pipes are closed by now, so its helper may be ending too:
    // the exit code is this result's, not the helper watcher's.
    mark_process_ending();
    if (result) {
        return 0;
    }
    write_stderr(result.error().report());
    return 1;
}

} // namespace qhr
