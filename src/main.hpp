// The entry: the command line, the choice of mode and the final report.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "base/os_string.hpp"

namespace qhr {

inline constexpr std::uint16_t DEFAULT_PORT = 3390;
inline constexpr std::uint16_t DEFAULT_ASK_SECONDS = 60;
struct PointerPosition {
    std::uint16_t x;
    std::uint16_t y;
};
inline constexpr PointerPosition PROBE_POINTER{123, 234};

// The modes that the command line hands on to; the real ones by default, so
// that a test can put recorders in their place.
struct Modes {
    std::function<Error(std::uint16_t)> direct;
    std::function<Error(std::uint16_t, const std::optional<std::filesystem::path>&,
                        std::optional<std::uint16_t>)>
        service;
    std::function<Error(std::span<const OsString>)> helper;
    std::function<Error(std::span<const OsString>)> supervise;
    std::function<Result<void>(std::span<const OsString>)> windows_service;
    std::function<Result<void>(std::uint16_t, std::uint16_t, const std::optional<OsString>&)> probe;

    static Modes program();
};

// A decimal number of the command line: an optional "+" and at least one digit,
// at most 65535.
Result<std::uint16_t> parse_u16(OsStringView word);
// The port word, or DEFAULT_PORT without one.
Result<std::uint16_t> parse_port(const OsString* word);

// Chooses the mode by the first word, checks its words and calls it.
Result<void> dispatch(std::span<const OsString> words, const Modes& modes);

// Where the words come from: the command line, or a test's script.
using WordsSource = std::function<Result<std::vector<OsString>>()>;

// Hardens DLL loading, takes the words, then dispatches on them.
Result<void> run_main(const Modes& modes, const WordsSource& words_source);
// The program: the same with the real modes and the command line.
Result<void> run_main();

// Runs run_main and turns its result into the report and the exit code.
int program_entry();

// Whether the process is ending with the mode's own result: from then on a
// helper that ends because the mode closes its pipes does not set the exit code.
bool process_ending();
// Marks the process as ending so, before a mode lets go of its helper's pipes.
void mark_process_ending();
// A mode's failure once its helper runs: marked before the pipes close, so
// that the report, not the helper's end, is what the process ends with.
inline Error ending_with(Error error) {
    mark_process_ending();
    return error;
}
template <class T> Result<T> ending_on_error(Result<T> result) {
    if (!result) {
        mark_process_ending();
    }
    return result;
}

} // namespace qhr
