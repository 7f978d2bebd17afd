// The system's messages for error codes, Linux side.
#include "base/error.hpp"

#include <cerrno>
#include <cstring>

namespace qhr {

std::string os_error_message(int code) {
    char buffer[256];
    // The GNU strerror_r gives a pointer that may or may not be the buffer.
    const char* text = strerror_r(code, buffer, sizeof buffer);
    return text;
}

// Linux has no table of Windows status messages.
std::string status_message(std::uint32_t) { return {}; }

Error Error::last_os() { return os(errno); }

Error Error::last_status() { return status(status_from_os_error(static_cast<std::uint32_t>(errno))); }

} // namespace qhr
