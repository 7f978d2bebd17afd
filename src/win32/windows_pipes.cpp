// The Windows session layer: DLL search, console presence and the COM probe.
#include "windows_pipes.hpp"

#include <windows.h>

#include <objbase.h>
#include <sddl.h>
#include <userenv.h>
#include <wtsapi32.h>

#include <algorithm>
#include <cstdint>
#include <memory>

#include "base/os_string.hpp"
#include "windows_service.hpp"

namespace qhr {

Result<void> harden_dll_search() {
    if (!SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_DEFAULT_DIRS)) {
        return fail(Error::last_status().context("SetDefaultDllDirectories"));
    }
    return {};
}

bool someone_at_console() {
    DWORD session = WTSGetActiveConsoleSessionId();
    if (session == 0xFFFFFFFF) {
        return false;
    }
    HANDLE token = nullptr;
    if (!WTSQueryUserToken(session, &token)) {
        return false;
    }
    CloseHandle(token);
    return true;
}

namespace {

unsigned hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return static_cast<unsigned>(c - '0');
    }
    if (c >= 'a' && c <= 'f') {
        return static_cast<unsigned>(c - 'a' + 10);
    }
    return static_cast<unsigned>(c - 'A' + 10);
}

// The 32 digits read as one 128-bit number, split into the GUID's fields.
GUID class_id_from_text(std::string_view text) {
    std::uint8_t bytes[16] = {};
    std::size_t n = 0;
    for (std::size_t i = 0; i < text.size(); i += 1) {
        if (text[i] == '-') {
            continue;
        }
        bytes[n / 2] = static_cast<std::uint8_t>((bytes[n / 2] << 4) | hex_value(text[i]));
        ++n;
    }
    GUID id{};
    id.Data1 = (static_cast<unsigned long>(bytes[0]) << 24) |
               (static_cast<unsigned long>(bytes[1]) << 16) |
               (static_cast<unsigned long>(bytes[2]) << 8) | bytes[3];
    id.Data2 = static_cast<unsigned short>((bytes[4] << 8) | bytes[5]);
    id.Data3 = static_cast<unsigned short>((bytes[6] << 8) | bytes[7]);
    for (int i = 0; i < 8; ++i) {
        id.Data4[i] = bytes[8 + i];
    }
    return id;
}

} // namespace

Result<std::string> probe_com_class(std::string_view class_id) {
    if (!is_class_id(class_id)) {
        return failf("not a class id: {}", class_id);
    }
    GUID id = class_id_from_text(class_id);
    HRESULT init = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    IUnknown* object = nullptr;
    HRESULT created = CoCreateInstance(id, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                                       reinterpret_cast<void**>(&object));
    std::uint32_t result = 0;
    if (SUCCEEDED(created) && object != nullptr) {
        object->Release();
    } else {
        result = static_cast<std::uint32_t>(created);
    }
    if (init >= 0) {
        CoUninitialize();
    }
    return fmt::format("0x{:08x}", result);
}

void OsHandle::reset(Native value) {
    if (value_ != none && value_ != 0) {
        CloseHandle(reinterpret_cast<HANDLE>(value_));
    }
    value_ = value;
}

std::uint32_t current_process_id() {
    return GetCurrentProcessId();
}

namespace {

HANDLE native(const OsHandle& handle) {
    return reinterpret_cast<HANDLE>(handle.get());
}

OsHandle own(HANDLE handle) {
    return OsHandle(reinterpret_cast<OsHandle::Native>(handle));
}

// Owners of what the system allocates for us: SIDs, SID strings and
// security descriptors (LocalFree), environment blocks and strings.
struct LocalFreer {
    void operator()(void* memory) const { LocalFree(memory); }
};
template <class T> using LocalOwned = std::unique_ptr<T, LocalFreer>;
struct EnvironmentBlockFreer {
    void operator()(void* block) const { DestroyEnvironmentBlock(block); }
};
struct EnvironmentStringsFreer {
    void operator()(wchar_t* strings) const { FreeEnvironmentStringsW(strings); }
};

// A block of NUL-terminated strings up to the empty one that ends it.
std::u16string_view block_view(const wchar_t* block) {
    const wchar_t* end = block;
    while (*end != L'\0') {
        while (*end != L'\0') {
            ++end;
        }
        ++end;
    }
    return {reinterpret_cast<const char16_t*>(block), static_cast<std::size_t>(end - block)};
}

// Text as a NUL-terminated wide string; a NUL inside would name something
// else, so it is refused.
std::optional<std::wstring> wide_name(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    return os_string(text);
}

} // namespace

// ---- console user and helper process ---------------------------------------------

std::uint32_t console_session_id() {
    return WTSGetActiveConsoleSessionId();
}

Result<ConsoleUser> console_user_token() {
    DWORD session = WTSGetActiveConsoleSessionId();
    if (session == NO_CONSOLE_SESSION) {
        return fail("nobody's session is at the console");
    }
    HANDLE raw = nullptr;
    if (!WTSQueryUserToken(session, &raw)) {
        return fail(
            Error::last_status().context("WTSQueryUserToken (nobody signed in, or not SYSTEM)"));
    }
    OsHandle queried = own(raw);
    HANDLE duplicate_raw = nullptr;
    if (!DuplicateTokenEx(native(queried),
                          TOKEN_ASSIGN_PRIMARY | TOKEN_DUPLICATE | TOKEN_QUERY |
                              TOKEN_ADJUST_DEFAULT | TOKEN_ADJUST_SESSIONID,
                          nullptr, SecurityImpersonation, TokenPrimary, &duplicate_raw)) {
        return fail(Error::last_status().context("DuplicateTokenEx"));
    }
    OsHandle duplicate = own(duplicate_raw);
    QHR_TRY(raise_token_for_ui(duplicate));
    std::string sid = QHR_TRY(token_user_sid(duplicate));
    return ConsoleUser{std::move(sid), std::move(duplicate), session};
}

Result<void> raise_token_for_ui(const OsHandle& token) {
    PSID raw_level = nullptr;
    if (!ConvertStringSidToSidW(L"S-1-16-8208", &raw_level)) {
        return fail(Error::last_status().context("the integrity level's SID"));
    }
    LocalOwned<void> level(raw_level);
    TOKEN_MANDATORY_LABEL label{};
    label.Label.Sid = level.get();
    label.Label.Attributes = SE_GROUP_INTEGRITY;
    if (!SetTokenInformation(native(token), TokenIntegrityLevel, &label, sizeof label)) {
        return fail(Error::last_status().context("SetTokenInformation (TokenIntegrityLevel)"));
    }
    level.reset();
    DWORD ui_access = 1;
    if (!SetTokenInformation(native(token), TokenUIAccess, &ui_access, sizeof ui_access)) {
        return fail(
            Error::last_status().context("SetTokenInformation (TokenUIAccess; only SYSTEM may)"));
    }
    return {};
}

Result<std::string> token_user_sid(const OsHandle& token) {
    DWORD size = 0;
    // This call only reports the size, by failing.
    GetTokenInformation(native(token), TokenUser, nullptr, 0, &size);
    if (size == 0) {
        return fail(Error::last_status().context("GetTokenInformation (its size)"));
    }
    std::vector<std::uint64_t> buffer((size + 7) / 8, 0);
    if (!GetTokenInformation(native(token), TokenUser, buffer.data(), size, &size)) {
        return fail(Error::last_status().context("GetTokenInformation (TokenUser)"));
    }
    const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer.data());
    wchar_t* raw_text = nullptr;
    if (!ConvertSidToStringSidW(user->User.Sid, &raw_text)) {
        return fail(Error::last_status().context("ConvertSidToStringSidW"));
    }
    LocalOwned<wchar_t> text(raw_text);
    std::wstring_view view(text.get());
    bool valid = true;
    for (std::size_t i = 0; i < view.size(); ++i) {
        unsigned unit = static_cast<unsigned>(view[i]) & 0xFFFF;
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < view.size() &&
            (static_cast<unsigned>(view[i + 1]) & 0xFC00) == 0xDC00) {
            ++i;
        } else if (unit >= 0xD800 && unit <= 0xDFFF) {
            valid = false;
        }
    }
    if (!valid) {
        return fail("the SID's text is not valid UTF-16");
    }
    return display_text(view);
}

Result<bool> own_ui_access() {
    HANDLE raw = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) {
        return fail(Error::last_status().context("OpenProcessToken"));
    }
    OsHandle token = own(raw);
    DWORD value = 0;
    DWORD size = 0;
    if (!GetTokenInformation(native(token), TokenUIAccess, &value, sizeof value, &size)) {
        return fail(Error::last_status().context("GetTokenInformation (TokenUIAccess)"));
    }
    return value != 0;
}

EnvPairs service_environment() {
    std::unique_ptr<wchar_t, EnvironmentStringsFreer> strings(GetEnvironmentStringsW());
    if (strings == nullptr) {
        return {};
    }
    return env_pairs_of_block(block_view(strings.get()));
}

Result<StartedProcess> create_helper_process(const ConsoleUser& user, std::string_view program_path,
                                             std::string_view arguments) {
    std::wstring command = os_string(fmt::format("\"{}\" {}", program_path, arguments));
    std::wstring desktop = L"winsta0\\default";

    void* raw_block = nullptr;
    if (!CreateEnvironmentBlock(&raw_block, native(user.token), FALSE)) {
        return fail(Error::last_status().context("CreateEnvironmentBlock"));
    }
    std::unique_ptr<void, EnvironmentBlockFreer> user_block(raw_block);
    EnvPairs user_pairs =
        env_pairs_of_block(block_view(static_cast<const wchar_t*>(user_block.get())));
    user_block.reset();
    std::u16string block = environment_block(helper_environment(service_environment(), user_pairs));

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.lpDesktop = desktop.data();
    PROCESS_INFORMATION info{};
    if (!CreateProcessAsUserW(native(user.token), nullptr, command.data(), nullptr, nullptr, FALSE,
                              CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT, block.data(), nullptr,
                              &startup, &info)) {
        return fail(Error::last_status().context("CreateProcessAsUserW"));
    }
    CloseHandle(info.hThread);
    return StartedProcess{info.dwProcessId, own(info.hProcess)};
}

std::uint32_t wait_exit_code(const OsHandle& process) {
    WaitForSingleObject(native(process), INFINITE);
    DWORD code = UNREADABLE_EXIT_CODE;
    if (!GetExitCodeProcess(native(process), &code)) {
        return UNREADABLE_EXIT_CODE;
    }
    return code;
}

// ---- the running program ---------------------------------------------------------

Result<std::string> own_program_path() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (n == 0) {
            return fail(Error::last_os());
        }
        // A path cut to fit the buffer comes back filling it.
        if (n < path.size()) {
            path.resize(n);
            return display_text(path);
        }
        path.resize(path.size() * 2);
    }
}

std::optional<std::string> environment_variable(std::string_view name) {
    auto wide = wide_name(name);
    if (!wide) {
        return std::nullopt;
    }
    std::wstring value(64, L'\0');
    for (;;) {
        SetLastError(ERROR_SUCCESS);
        DWORD n =
            GetEnvironmentVariableW(wide->c_str(), value.data(), static_cast<DWORD>(value.size()));
        if (n == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) {
            return std::nullopt;
        }
        if (n < value.size()) {
            value.resize(n);
            break;
        }
        value.resize(n);
    }
    // Text only when it comes back unchanged through UTF-8.
    std::string text = display_text(value);
    if (os_string(text) != value) {
        return std::nullopt;
    }
    return text;
}

void end_process_now(std::uint32_t code) {
    ExitProcess(code);
}

// ---- pipes -----------------------------------------------------------------------

std::string pipe_name_prefix() {
    return R"(\\.\pipe\quorssh-host-rdp-)";
}

void Pipe::close() {
    socket_path_.clear();
    handle_.reset();
}

Result<std::size_t> Pipe::read(std::span<std::uint8_t> buffer) {
    if (buffer.empty()) {
        return 0;
    }
    DWORD ask = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), 0x7FFFFFFF));
    while (true) {
        DWORD got = 0;
        if (!ReadFile(native(handle_), buffer.data(), ask, &got, nullptr)) {
            DWORD error = GetLastError();
            // The writer has gone: the end of the stream.
            if (error == ERROR_BROKEN_PIPE) {
                return 0;
            }
            return fail(Error::os(static_cast<int>(error)));
        }
        if (got > 0) {
            return static_cast<std::size_t>(got);
        }
    }
}

Result<std::size_t> Pipe::write(std::span<const std::uint8_t> bytes) {
    DWORD put = 0;
    DWORD ask = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 0x7FFFFFFF));
    if (!WriteFile(native(handle_), bytes.data(), ask, &put, nullptr)) {
        return fail(Error::last_os());
    }
    return static_cast<std::size_t>(put);
}

Result<Pipe> create_pipe(std::string_view name, bool inbound, std::string_view sid) {
    if (!is_account_sid(sid)) {
        return failf("not an account's SID: {}", sid);
    }
    std::wstring sddl = os_string(fmt::format(fmt::runtime(PIPE_SDDL), sid));
    PSECURITY_DESCRIPTOR raw_descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                              &raw_descriptor, nullptr)) {
        return fail(Error::last_status().context("the pipe's security descriptor"));
    }
    LocalOwned<void> descriptor(raw_descriptor);
    auto pipe_context = [&] {
        return fmt::format("the pipe {} (made by another process first?)", name);
    };
    auto wide = wide_name(name);
    if (!wide) {
        return fail(Error::os(ERROR_INVALID_NAME).context(pipe_context()));
    }
    SECURITY_ATTRIBUTES attributes{};
    attributes.nLength = sizeof attributes;
    attributes.lpSecurityDescriptor = descriptor.get();
    attributes.bInheritHandle = FALSE;
    DWORD open_mode =
        FILE_FLAG_FIRST_PIPE_INSTANCE | (inbound ? PIPE_ACCESS_INBOUND : PIPE_ACCESS_OUTBOUND);
    HANDLE handle = CreateNamedPipeW(wide->c_str(), open_mode,
                                     PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT |
                                         PIPE_REJECT_REMOTE_CLIENTS,
                                     1, PIPE_BUFFER, PIPE_BUFFER, 0, &attributes);
    DWORD error = GetLastError();
    descriptor.reset();
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
        return fail(Error::os(static_cast<int>(error)).context(pipe_context()));
    }
    return Pipe(own(handle), inbound);
}

Result<Pipe> accept_helper_client(Pipe pipe, std::uint32_t helper_pid, bool check_session,
                                  std::uint32_t helper_session) {
    HANDLE handle = native(pipe.handle());
    // A helper that opened its end first is connected already.
    if (!ConnectNamedPipe(handle, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) {
        return fail(Error::last_os().context("ConnectNamedPipe"));
    }
    ULONG client_pid = 0;
    if (!GetNamedPipeClientProcessId(handle, &client_pid)) {
        return fail(Error::last_os().context("GetNamedPipeClientProcessId"));
    }
    // A foreign client is cut off before the pipe closes, so it sees its end
    // broken at once.
    if (auto refusal =
            helper_client_refusal(client_pid, helper_pid, std::nullopt, helper_session)) {
        DisconnectNamedPipe(handle);
        return fail(std::move(*refusal));
    }
    if (!check_session) {
        return pipe;
    }
    ULONG client_session = 0;
    if (!GetNamedPipeClientSessionId(handle, &client_session)) {
        return fail(Error::last_os().context("GetNamedPipeClientSessionId"));
    }
    if (auto refusal =
            helper_client_refusal(client_pid, helper_pid, client_session, helper_session)) {
        DisconnectNamedPipe(handle);
        return fail(std::move(*refusal));
    }
    return pipe;
}

Result<Pipe> open_pipe_end(std::string_view path, bool write) {
    auto wide = wide_name(path);
    if (!wide) {
        return fail(Error::os(ERROR_INVALID_NAME));
    }
    HANDLE handle =
        CreateFileW(wide->c_str(), write ? GENERIC_WRITE : GENERIC_READ,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return fail(Error::last_os());
    }
    return Pipe(own(handle), !write);
}

// ---- the program's own children ------------------------------------------------

namespace {

// Deletes a process-thread attribute list made in place.
struct AttributeListDeleter {
    void operator()(LPPROC_THREAD_ATTRIBUTE_LIST list) const {
        DeleteProcThreadAttributeList(list);
    }
};

} // namespace

Result<StartedProcess> start_service_child(const OsString& program,
                                           std::span<const OsString> words) {
    std::wstring command = service_child_command_line(program, words);

    // Inheritable copies of this process's standard handles, and a list that
    // lets the child inherit only them.
    const DWORD which[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    OsHandle copies[3];
    std::vector<HANDLE> inherited;
    for (int i = 0; i < 3; ++i) {
        HANDLE handle = GetStdHandle(which[i]);
        if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
            continue;
        }
        HANDLE copy = nullptr;
        if (!DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &copy, 0, TRUE,
                             DUPLICATE_SAME_ACCESS)) {
            return fail(Error::last_status());
        }
        copies[i] = own(copy);
        inherited.push_back(copy);
    }

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = native(copies[0]);
    startup.StartupInfo.hStdOutput = native(copies[1]);
    startup.StartupInfo.hStdError = native(copies[2]);
    std::vector<std::uint8_t> list_memory;
    std::unique_ptr<_PROC_THREAD_ATTRIBUTE_LIST, AttributeListDeleter> list;
    if (!inherited.empty()) {
        SIZE_T size = 0;
        InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        list_memory.resize(size);
        auto* raw = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_memory.data());
        if (!InitializeProcThreadAttributeList(raw, 1, 0, &size)) {
            return fail(Error::last_status());
        }
        list.reset(raw);
        if (!UpdateProcThreadAttribute(raw, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                       inherited.size() * sizeof(HANDLE), nullptr, nullptr)) {
            return fail(Error::last_status());
        }
        startup.lpAttributeList = raw;
    }
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(program.c_str(), command.data(), nullptr, nullptr,
                        inherited.empty() ? FALSE : TRUE, EXTENDED_STARTUPINFO_PRESENT, nullptr,
                        nullptr, &startup.StartupInfo, &info)) {
        return fail(Error::last_status());
    }
    CloseHandle(info.hThread);
    return StartedProcess{info.dwProcessId, own(info.hProcess)};
}

Result<ProcessEnd> wait_process_end(const StartedProcess& process) {
    if (WaitForSingleObject(native(process.handle), INFINITE) != WAIT_OBJECT_0) {
        return fail(Error::last_status().context("WaitForSingleObject"));
    }
    DWORD code = 0;
    if (!GetExitCodeProcess(native(process.handle), &code)) {
        return fail(Error::last_status().context("GetExitCodeProcess"));
    }
    return ProcessEnd{code, 0, {}};
}

} // namespace qhr
