// The operating system's own strings: the command line's words and paths are
// kept as the system gives them (UTF-16 units on Windows, bytes on Linux) and
// compared unit by unit, never converted on the way in.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace qhr {

#ifdef _WIN32
using OsChar = wchar_t;
#define QHR_OS(text) L##text
#else
using OsChar = char;
#define QHR_OS(text) text
#endif

using OsString = std::basic_string<OsChar>;
using OsStringView = std::basic_string_view<OsChar>;

// The words after the program's own name, as the system gave them; an error
// when the system cannot give them, never an empty list in their place.
Result<std::vector<OsString>> command_line_words();

#ifdef _WIN32
// The system's split of a command line into its words (CommandLineToArgvW's
// signature), which a test may script.
using CommandLineSplit = wchar_t** (*)(const wchar_t* line, int* count);
// The words after the first of the line, split by `split`.
Result<std::vector<OsString>> command_line_words(const wchar_t* line, CommandLineSplit split);
#endif

// A word as UTF-8 for a message; units that are not valid text become U+FFFD.
std::string display_text(OsStringView word);

// Text as the system's string (UTF-8 in, UTF-16 out on Windows).
OsString os_string(std::string_view text);

// Puts the standard streams in binary mode, so that a line ends with a line
// feed alone on every platform.
void use_binary_std_streams();

// Writes bytes to standard error, unbuffered.
void write_stderr(std::string_view text);

} // namespace qhr
