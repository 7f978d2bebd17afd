// The system's messages for error codes, Windows side.
#include "base/error.hpp"

#include <windows.h>

namespace qhr {

namespace {

std::string utf8(const wchar_t* text, int units) {
    int size = WideCharToMultiByte(CP_UTF8, 0, text, units, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
    if (size > 0) {
        WideCharToMultiByte(CP_UTF8, 0, text, units, out.data(), size, nullptr, nullptr);
    }
    return out;
}

// FormatMessageW's text for a code, without the trailing line break and full
// stop that the system puts after its messages.
std::string system_text(DWORD code) {
    wchar_t* buffer = nullptr;
    DWORD units = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                     FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    if (units == 0 || buffer == nullptr) {
        return {};
    }
    std::string text = utf8(buffer, static_cast<int>(units));
    LocalFree(buffer);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    if (!text.empty() && text.back() == '.') {
        text.pop_back();
    }
    return text;
}

} // namespace

std::string os_error_message(int code) {
    std::string text = system_text(static_cast<DWORD>(code));
    if (text.empty()) {
        return "unknown error";
    }
    return text;
}

std::string status_message(std::uint32_t code) {
    std::string text = system_text(code);
    // A Win32 error carried as a status: the system knows its message by the
    // plain code even where it has none for the status.
    if (text.empty() && (code & 0xFFFF0000u) == 0x80070000u) {
        text = system_text(code & 0xFFFFu);
    }
    return text;
}

Error Error::last_os() { return os(static_cast<int>(GetLastError())); }

Error Error::last_status() { return status(status_from_os_error(GetLastError())); }

} // namespace qhr
