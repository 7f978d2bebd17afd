#include "pipes_test_support.hpp"

#include <windows.h>

#include <filesystem>

#include "base/os_string.hpp"

namespace qhr::test {

ConsoleUser own_console_user() {
    HANDLE own = nullptr;
    HANDLE primary = nullptr;
    ConsoleUser user;
    if (OpenProcessToken(GetCurrentProcess(), TOKEN_ALL_ACCESS, &own)) {
        if (DuplicateTokenEx(own, TOKEN_ALL_ACCESS, nullptr, SecurityImpersonation, TokenPrimary,
                             &primary)) {
            user.token = OsHandle(reinterpret_cast<OsHandle::Native>(primary));
        }
        CloseHandle(own);
    }
    if (auto sid = token_user_sid(user.token)) {
        user.sid = *sid;
    }
    DWORD session = 0;
    ProcessIdToSessionId(GetCurrentProcessId(), &session);
    user.session = session;
    return user;
}

std::string child_program() {
    wchar_t path[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::filesystem::path child = std::filesystem::path(path).parent_path() / L"pipe_child.exe";
    return display_text(child.native());
}

} // namespace qhr::test
