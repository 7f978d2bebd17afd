// The Windows service: the dispatcher, the main function with its status
// reports, the control handler, the child on the log's handle, and the cut of
// the log.
#include "windows_service.hpp"

#include <windows.h>

#include <mutex>
#include <thread>
#include <vector>

#include "windows_pipes.hpp"
#include "windows_secret_file.hpp"

namespace qhr {

std::atomic<bool> SERVICE_STOP_REQUESTED{false};
std::atomic<std::uintptr_t> SERVICE_STATUS_HANDLE{0};

namespace {

// The words after `winservice`: set before the dispatcher starts, only read
// after it; a second setting is dropped.
class ServiceArgs {
public:
    void set(std::span<const OsString> words) {
        std::call_once(once_, [&] { words_.assign(words.begin(), words.end()); });
    }
    std::vector<OsString> get() const { return words_; }

private:
    std::once_flag once_;
    std::vector<OsString> words_;
};
ServiceArgs SERVICE_ARGS;

// Append-only: no FILE_WRITE_DATA, so every write of the service and of the
// child lands at the end of the file, after a cut too.
constexpr DWORD LOG_APPEND_ACCESS =
    FILE_APPEND_DATA | FILE_WRITE_ATTRIBUTES | FILE_WRITE_EA | READ_CONTROL | SYNCHRONIZE;
static_assert(LOG_APPEND_ACCESS == 0x120114);
constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr DWORD STATUS_WAIT_HINT = 10000;

HANDLE native(const OsHandle& handle) {
    return reinterpret_cast<HANDLE>(handle.get());
}

OsHandle own(HANDLE handle) {
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
        return OsHandle();
    }
    return OsHandle(reinterpret_cast<OsHandle::Native>(handle));
}

void report_status(DWORD state, DWORD controls, DWORD wait_hint) {
    std::uintptr_t handle = SERVICE_STATUS_HANDLE.load();
    if (handle == 0 || handle == reinterpret_cast<std::uintptr_t>(INVALID_HANDLE_VALUE)) {
        return;
    }
    SERVICE_STATUS status{};
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status.dwCurrentState = state;
    status.dwControlsAccepted = controls;
    status.dwWaitHint = wait_hint;
    // Nothing could be done about a refused report.
    SetServiceStatus(reinterpret_cast<::SERVICE_STATUS_HANDLE>(handle), &status);
}

OsHandle duplicate(const OsHandle& handle, bool inheritable) {
    HANDLE copy = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), native(handle), GetCurrentProcess(), &copy, 0,
                         inheritable ? TRUE : FALSE, DUPLICATE_SAME_ACCESS)) {
        return OsHandle();
    }
    return own(copy);
}

// Made anew and empty for SYSTEM and the Administrators only, then opened to
// append; none when either fails.
OsHandle open_service_log(const std::filesystem::path& path) {
    if (!write_private_file(path, {})) {
        return OsHandle();
    }
    return own(CreateFileW(path.c_str(), LOG_APPEND_ACCESS, SHARE_ALL, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr));
}

class WindowsServiceSteps final : public ServiceSteps {
public:
    WindowsServiceSteps(const std::vector<OsString>& words,
                        const std::optional<std::filesystem::path>& log_path, const OsHandle& log)
        : words_(words), log_path_(log_path), log_(log) {}

    bool stop_requested() override { return SERVICE_STOP_REQUESTED.load(); }
    bool someone_at_console() override { return qhr::someone_at_console(); }

    void write_line(std::string_view line) override {
        if (!log_.valid()) {
            return;
        }
        OsHandle copy = duplicate(log_, false);
        if (!copy.valid()) {
            return;
        }
        LogFile file(copy.release());
        (void)file.write(line);
    }

    bool start_child() override {
        Result<std::string> own_path = own_program_path();
        if (!own_path) {
            return false;
        }
        const std::wstring program = os_string(*own_path);
        std::wstring line = service_child_command_line(program, words_);
        SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        OsHandle null_device = own(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                                               FILE_SHARE_READ | FILE_SHARE_WRITE, &inherited,
                                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!null_device.valid()) {
            return false;
        }
        OsHandle error_output;
        if (log_.valid()) {
            error_output = duplicate(log_, true);
        }
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = native(null_device);
        startup.hStdOutput = native(null_device);
        startup.hStdError = error_output.valid() ? native(error_output) : native(null_device);
        PROCESS_INFORMATION info{};
        // The path goes in as the application too, so that no part of it is
        // searched for as a program of its own.
        if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW,
                            nullptr, nullptr, &startup, &info)) {
            return false;
        }
        process_ = own(info.hProcess);
        thread_ = own(info.hThread);
        return true;
    }

    bool child_ended() override { return WaitForSingleObject(native(process_), 0) != WAIT_TIMEOUT; }

    void end_child() override {
        TerminateProcess(native(process_), 1);
        WaitForSingleObject(native(process_), INFINITE);
    }

    void close_child() override {
        process_.reset();
        thread_.reset();
    }

    void measure_log() override {
        if (log_path_) {
            (void)rotate_log(*log_path_, LOG_LIMIT);
        }
    }

    std::chrono::steady_clock::time_point now() override {
        return std::chrono::steady_clock::now();
    }
    void sleep(std::chrono::nanoseconds interval) override {
        std::this_thread::sleep_for(interval);
    }

private:
    const std::vector<OsString>& words_;
    const std::optional<std::filesystem::path>& log_path_;
    const OsHandle& log_;
    OsHandle process_;
    OsHandle thread_;
};

void WINAPI dispatched_main(DWORD argc, LPWSTR* argv) {
    service_main(argc, argv);
}

DWORD WINAPI dispatched_handler(DWORD control, DWORD event_type, LPVOID event_data,
                                LPVOID context) {
    return service_control_handler(control, event_type, event_data, context);
}

} // namespace

Result<void> run_windows_service(std::span<const OsString> words) {
    SERVICE_ARGS.set(words);
    SERVICE_TABLE_ENTRYW table[] = {
        {const_cast<wchar_t*>(SERVICE_NAME.data()), dispatched_main},
        {nullptr, nullptr},
    };
    if (!StartServiceCtrlDispatcherW(table)) {
        return fail(Error::last_status().context(std::string(NOT_STARTED_BY_SCM)));
    }
    return {};
}

void service_main(unsigned long, wchar_t**) {
    ::SERVICE_STATUS_HANDLE handle =
        RegisterServiceCtrlHandlerExW(SERVICE_NAME.data(), dispatched_handler, nullptr);
    if (handle == nullptr) {
        return;
    }
    SERVICE_STATUS_HANDLE.exchange(reinterpret_cast<std::uintptr_t>(handle));
    report_status(SERVICE_START_PENDING, 0, STATUS_WAIT_HINT);

    const std::vector<OsString> words = SERVICE_ARGS.get();
    const std::optional<std::filesystem::path> log_path = service_log_path(words);
    OsHandle log;
    if (log_path) {
        log = open_service_log(*log_path);
    }
    report_status(SERVICE_RUNNING, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN, 0);

    WindowsServiceSteps steps(words, log_path, log);
    service_loop(steps);
    report_status(SERVICE_STOPPED, 0, 0);
}

unsigned long service_control_handler(unsigned long control, unsigned long, void*, void*) {
    switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
        // Reported before the loop may see the request, so that the loop's
        // final STOPPED cannot be overtaken by this STOP_PENDING.
        report_status(SERVICE_STOP_PENDING, 0, STATUS_WAIT_HINT);
        SERVICE_STOP_REQUESTED.exchange(true);
        return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
        return NO_ERROR;
    default:
        return ERROR_CALL_NOT_IMPLEMENTED;
    }
}

Result<bool> rotate_log(const std::filesystem::path& path, std::uint64_t limit) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) {
        return fail(Error::last_os());
    }
    const std::uint64_t length =
        (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    if (length <= limit) {
        return false;
    }
    HANDLE handle = CreateFileW(path.c_str(), GENERIC_WRITE, SHARE_ALL, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return fail(Error::last_os());
    }
    LogFile file(reinterpret_cast<std::intptr_t>(handle));
    FILE_END_OF_FILE_INFO end{};
    end.EndOfFile.QuadPart = 0;
    if (!SetFileInformationByHandle(handle, FileEndOfFileInfo, &end, sizeof end)) {
        return fail(Error::last_os());
    }
    // Just opened, so this write is at the start of the file.
    QHR_TRY(file.write(rotation_note(limit)));
    return true;
}

} // namespace qhr
