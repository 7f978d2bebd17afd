// Linux stand-ins for the Windows session layer.
#include "windows_pipes.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace qhr {

// Linux has no DLL search order to restrict.
Result<void> harden_dll_search() { return {}; }

namespace {

// The socket of the X server named by DISPLAY (":N" or ":N.S"), if local.
std::string display_socket_path() {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || display[0] != ':') {
        return {};
    }
    std::string number;
    for (const char* p = display + 1; *p >= '0' && *p <= '9'; ++p) {
        number += *p;
    }
    if (number.empty()) {
        return {};
    }
    return "/tmp/.X11-unix/X" + number;
}

} // namespace

// Root stands for SYSTEM, and the display's socket for a signed-in console.
bool someone_at_console() {
    if (geteuid() != 0) {
        return false;
    }
    std::string path = display_socket_path();
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// There are no COM classes on Linux: every well-formed id is unregistered.
Result<std::string> probe_com_class(std::string_view class_id) {
    if (!is_class_id(class_id)) {
        return failf("not a class id: {}", class_id);
    }
    return std::string("0x80040154");
}

} // namespace qhr
