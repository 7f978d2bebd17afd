#include "base/os_string.hpp"
#include "base/utf8.hpp"

#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <cstdio>

namespace qhr {

Result<std::vector<OsString>> command_line_words(const wchar_t* line, CommandLineSplit split) {
    int count = 0;
    wchar_t** argv = split(line, &count);
    if (argv == nullptr) {
        return fail(Error::last_status().context("CommandLineToArgvW"));
    }
    std::vector<OsString> words;
    for (int i = 1; i < count; ++i) {
        words.emplace_back(argv[i]);
    }
    LocalFree(argv);
    return words;
}

Result<std::vector<OsString>> command_line_words() {
    return command_line_words(GetCommandLineW(), CommandLineToArgvW);
}

std::string display_text(OsStringView word) {
    // Lone surrogates become U+FFFD; everything else is converted exactly.
    std::string out;
    for (std::size_t i = 0; i < word.size(); ++i) {
        unsigned cp = static_cast<unsigned>(word[i]) & 0xFFFF;
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < word.size() &&
            (static_cast<unsigned>(word[i + 1]) & 0xFC00) == 0xDC00) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + ((static_cast<unsigned>(word[i + 1]) & 0x3FF));
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = 0xFFFD;
        }
        append_utf8(out, cp);
    }
    return out;
}

OsString os_string(std::string_view text) {
    if (text.empty()) {
        return {};
    }
    int units = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    OsString out(static_cast<std::size_t>(units > 0 ? units : 0), L'\0');
    if (units > 0) {
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), units);
    }
    return out;
}

void use_binary_std_streams() {
    // The C runtime's text mode would turn each LF into CR LF.
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    _setmode(_fileno(stdin), _O_BINARY);
}

void write_stderr(std::string_view text) {
    // Straight to the handle: the C runtime's stream buffers would keep a
    // copy of every line, one-time secrets included.
    HANDLE handle = GetStdHandle(STD_ERROR_HANDLE);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
        return;
    }
    while (!text.empty()) {
        DWORD chunk = text.size() > 0x10000 ? 0x10000 : static_cast<DWORD>(text.size());
        DWORD written = 0;
        if (!WriteFile(handle, text.data(), chunk, &written, nullptr) || written == 0) {
            return;
        }
        text.remove_prefix(written);
    }
}

} // namespace qhr
