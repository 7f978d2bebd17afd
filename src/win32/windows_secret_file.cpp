// Private files and the own log on Windows: a protected access list for
// SYSTEM and the Administrators, the temporary file made anew and renamed over
// the target; the log opened without following reparse points and checked for
// its attributes, its number of names and its owner.
#include "windows_secret_file.hpp"

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <memory>
#include <thread>
#include <vector>

#include "base/os_string.hpp"

namespace qhr {

namespace {

std::string shown(const std::filesystem::path& path) {
    return display_text(path.native());
}

// One owner per kind of thing Windows hands out.
struct HandleCloser {
    void operator()(HANDLE handle) const { CloseHandle(handle); }
};
using OwnedHandle = std::unique_ptr<void, HandleCloser>;

struct LocalFreer {
    void operator()(void* memory) const { LocalFree(memory); }
};
template <class T> using LocalMemory = std::unique_ptr<T, LocalFreer>;

constexpr DWORD REFUSED_ATTRIBUTES =
    FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE | FILE_ATTRIBUTE_REPARSE_POINT;
static_assert(REFUSED_ATTRIBUTES == 0x450);

// The log's access: read, and append without FILE_WRITE_DATA, so that every
// write lands at the end of the file.
constexpr DWORD LOG_ACCESS = GENERIC_READ | (FILE_GENERIC_WRITE & ~FILE_WRITE_DATA);
static_assert(LOG_ACCESS == 0x80120114);
static_assert(FILE_GENERIC_WRITE == 0x120116);

Result<void> write_all(HANDLE handle, std::string_view bytes) {
    while (!bytes.empty()) {
        DWORD chunk = bytes.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(bytes.size());
        DWORD written = 0;
        if (!WriteFile(handle, bytes.data(), chunk, &written, nullptr)) {
            return fail(Error::last_os());
        }
        if (written == 0) {
            return fail("failed to write whole buffer");
        }
        bytes.remove_prefix(written);
    }
    return {};
}

Result<std::string> utf8_sid(const wchar_t* text) {
    int units = lstrlenW(text);
    int size = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, units, nullptr, 0, nullptr,
                                   nullptr);
    if (size <= 0 && units > 0) {
        return fail(Error::last_status().context("ConvertSidToStringSidW"));
    }
    std::string out(static_cast<std::size_t>(size), '\0');
    if (size > 0) {
        WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, units, out.data(), size, nullptr,
                            nullptr);
    }
    return out;
}

// Creates the temporary file with the private access list and writes it whole.
Result<void> write_new_file(const std::filesystem::path& temporary, std::string_view bytes) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(
            PRIVATE_FILE_SDDL.data(), SDDL_REVISION_1, &descriptor, nullptr)) {
        return fail(Error::last_status().context("the file's security descriptor"));
    }
    SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor, FALSE};
    HANDLE handle = CreateFileW(temporary.c_str(), FILE_GENERIC_WRITE, 0, &attributes, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD created_error = GetLastError();
    LocalFree(descriptor);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
        return fail(Error::os(static_cast<int>(created_error))
                        .context(fmt::format("making {} anew", shown(temporary))));
    }
    OwnedHandle file(handle);
    QHR_TRY(write_all(handle, bytes));
    if (!FlushFileBuffers(handle)) {
        return fail(Error::last_os());
    }
    return {};
}

} // namespace

bool rename_error_retried(int code) {
    return code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION;
}

Result<void> write_private_file(const std::filesystem::path& path, std::string_view bytes) {
    const std::filesystem::path temporary = temporary_path(path);
    DeleteFileW(temporary.c_str());
    Result<void> result = write_new_file(temporary, bytes);
    if (result) {
        RenameSteps steps{
            .rename =
                [&] {
                    return MoveFileExW(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING)
                               ? 0
                               : static_cast<int>(GetLastError());
                },
            .sleep = [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); },
        };
        result = rename_into_place(steps, temporary, path);
    }
    if (!result) {
        DeleteFileW(temporary.c_str());
    }
    return result;
}

Result<std::string> token_sid_text(void* token, int token_class) {
    const auto info_class = static_cast<TOKEN_INFORMATION_CLASS>(token_class);
    DWORD size = 0;
    GetTokenInformation(token, info_class, nullptr, 0, &size);
    if (size == 0) {
        return fail("GetTokenInformation gave no size");
    }
    // TOKEN_USER and TOKEN_OWNER both start with the SID's pointer.
    std::vector<std::uint64_t> buffer((size + 7) / 8, 0);
    if (!GetTokenInformation(token, info_class, buffer.data(), size, &size)) {
        return fail(Error::last_status().context("GetTokenInformation"));
    }
    PSID sid = *reinterpret_cast<PSID*>(buffer.data());
    wchar_t* text = nullptr;
    if (!ConvertSidToStringSidW(sid, &text)) {
        return fail(Error::last_status().context("ConvertSidToStringSidW"));
    }
    LocalMemory<wchar_t> owned_text(text);
    return utf8_sid(text);
}

Result<void> LogFile::write(std::string_view text) {
    return write_all(reinterpret_cast<HANDLE>(handle_), text);
}

void LogFile::close() {
    if (handle_ != -1) {
        CloseHandle(reinterpret_cast<HANDLE>(handle_));
        handle_ = -1;
    }
}

Result<LogFile> open_own_log(const std::filesystem::path& path) {
    HANDLE token_handle = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token_handle)) {
        return fail(Error::last_status().context("OpenProcessToken"));
    }
    std::string user;
    std::string default_owner;
    {
        OwnedHandle token(token_handle);
        user = QHR_TRY(token_sid_text(token_handle, TokenUser));
        default_owner = QHR_TRY(token_sid_text(token_handle, TokenOwner));
    }

    HANDLE handle = CreateFileW(path.c_str(), LOG_ACCESS,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_ALWAYS, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return fail(Error::last_os().context(fmt::format("opening {}", shown(path))));
    }
    LogFile file(reinterpret_cast<std::intptr_t>(handle));

    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(handle, &info)) {
        return fail(Error::last_os().context("GetFileInformationByHandle"));
    }
    if ((info.dwFileAttributes & REFUSED_ATTRIBUTES) != 0) {
        return failf("{} is a link or not a plain file", shown(path));
    }
    if (info.nNumberOfLinks != 1) {
        return failf("{} has another name too ({} names)", shown(path), info.nNumberOfLinks);
    }

    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    DWORD status = GetSecurityInfo(handle, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                                   nullptr, nullptr, nullptr, &descriptor);
    if (status != ERROR_SUCCESS) {
        return fail(
            Error::status(status_from_os_error(status)).context("GetSecurityInfo (the owner)"));
    }
    LocalMemory<void> owned_descriptor(descriptor);
    wchar_t* owner_text = nullptr;
    BOOL converted = ConvertSidToStringSidW(owner, &owner_text);
    DWORD convert_error = GetLastError();
    owned_descriptor.reset();
    if (!converted) {
        return fail(
            Error::status(status_from_os_error(convert_error)).context("the owner as text"));
    }
    LocalMemory<wchar_t> owned_owner_text(owner_text);
    std::string owner_sid = QHR_TRY_CTX("the owner as text", utf8_sid(owner_text));

    if (owner_sid == user || owner_sid == default_owner) {
        return file;
    }
    return failf("{} is owned by {}, not by this account", shown(path), owner_sid);
}

} // namespace qhr
