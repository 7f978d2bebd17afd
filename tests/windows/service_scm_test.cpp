// The service under Wine's service control manager, in a Wine prefix of these
// tests' own (tests/windows/service_scm_test.sh): each test registers
// QuorSSHHostRdp, drives it through the manager and deletes it again.
#include <windows.h>

#include <tlhelp32.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/os_string.hpp"
#include "temp_dir.hpp"
#include "windows_service.hpp"

namespace qhr {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::put_file;
using testing::read_file;
using testing::TempDir;

// A program of the build as Wine sees it: the Unix root is drive Z.
std::wstring wine_path(std::string_view unix_path) {
    std::wstring path = L"Z:" + os_string(unix_path);
    std::replace(path.begin(), path.end(), L'/', L'\\');
    return path;
}

std::wstring in_quotes(std::wstring_view path) {
    return L"\"" + std::wstring(path) + L"\"";
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

std::size_t count_of(const std::string& text, std::string_view part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

long long ms_since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

struct ScHandleCloser {
    void operator()(SC_HANDLE handle) const { CloseServiceHandle(handle); }
};
using ScHandle = std::unique_ptr<std::remove_pointer_t<SC_HANDLE>, ScHandleCloser>;

// QuorSSHHostRdp registered with the command line given; stopped and deleted
// when dropped, whatever the test left it in.
class RegisteredService {
public:
    explicit RegisteredService(const std::wstring& command_line) {
        manager_.reset(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
        if (!manager_) {
            ADD_FAILURE() << "OpenSCManagerW: " << GetLastError();
            return;
        }
        service_.reset(CreateServiceW(
            manager_.get(), SERVICE_NAME.data(), SERVICE_NAME.data(), SERVICE_ALL_ACCESS,
            SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
            command_line.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
        if (!service_) {
            ADD_FAILURE() << "CreateServiceW: " << GetLastError();
        }
    }
    ~RegisteredService() {
        if (!service_) {
            return;
        }
        if (status().dwCurrentState != SERVICE_STOPPED) {
            SERVICE_STATUS ignored{};
            ControlService(service_.get(), SERVICE_CONTROL_STOP, &ignored);
            EXPECT_TRUE(wait_for_state(SERVICE_STOPPED, 10s)) << "the service did not stop";
        }
        EXPECT_TRUE(DeleteService(service_.get())) << "DeleteService: " << GetLastError();
        service_.reset();
        // Gone once the last handle is closed; the next test makes it anew.
        EXPECT_TRUE(wait_until(
            [&] {
                ScHandle left(
                    OpenServiceW(manager_.get(), SERVICE_NAME.data(), SERVICE_QUERY_STATUS));
                return !left && GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST;
            },
            10s));
    }
    RegisteredService(const RegisteredService&) = delete;
    RegisteredService& operator=(const RegisteredService&) = delete;

    bool valid() const { return service_ != nullptr; }

    // Right after the prefix is made, the manager may still be starting Wine's
    // own services and refuses other starts for a while.
    bool start() {
        DWORD error = 0;
        wait_until(
            [&] {
                error = StartServiceW(service_.get(), 0, nullptr) ? 0 : GetLastError();
                return error != ERROR_SERVICE_DATABASE_LOCKED;
            },
            60s);
        if (error != 0) {
            ADD_FAILURE() << "StartServiceW: " << error;
        }
        return error == 0;
    }

    SERVICE_STATUS_PROCESS status() const {
        SERVICE_STATUS_PROCESS status{};
        DWORD needed = 0;
        if (!QueryServiceStatusEx(service_.get(), SC_STATUS_PROCESS_INFO,
                                  reinterpret_cast<BYTE*>(&status), sizeof status, &needed)) {
            ADD_FAILURE() << "QueryServiceStatusEx: " << GetLastError();
        }
        return status;
    }

    // The control's result as the manager gives it, 0 when it was taken.
    DWORD control(DWORD code) {
        SERVICE_STATUS status{};
        return ControlService(service_.get(), code, &status) ? 0 : GetLastError();
    }

    // Sends STOP; the ms until STOPPED was shown, printed with the moment's
    // name, or -1 when it was not within 5 s.
    long long timed_stop(std::string_view moment) {
        const auto stop = Clock::now();
        EXPECT_EQ(control(SERVICE_CONTROL_STOP), 0u);
        if (!wait_for_state(SERVICE_STOPPED, 5s)) {
            return -1;
        }
        const long long stopped = ms_since(stop);
        fmt::print(stderr, "STOPPED {} ms after STOP {}\n", stopped, moment);
        return stopped;
    }

    bool wait_for_state(DWORD state, std::chrono::milliseconds limit) const {
        return wait_until([&] { return status().dwCurrentState == state; }, limit);
    }

private:
    ScHandle manager_;
    ScHandle service_;
};

const std::wstring HOST_PROGRAM = wine_path(QHR_HOST_PROGRAM);
const std::wstring SCRIPTED_HOST = wine_path(QHR_SERVICE_HOST);

// The statuses that the manager shows from the start until RUNNING, each
// change of state or wait hint once.
std::vector<SERVICE_STATUS_PROCESS> start_and_watch(RegisteredService& service) {
    std::vector<SERVICE_STATUS_PROCESS> seen;
    EXPECT_TRUE(service.start());
    wait_until(
        [&] {
            SERVICE_STATUS_PROCESS now = service.status();
            if (seen.empty() || seen.back().dwCurrentState != now.dwCurrentState ||
                seen.back().dwWaitHint != now.dwWaitHint) {
                seen.push_back(now);
            }
            return now.dwCurrentState == SERVICE_RUNNING || now.dwCurrentState == SERVICE_STOPPED;
        },
        10s);
    return seen;
}

TEST(ServiceScm, StartsTheChildAgainAndAgainAndStopsDuringAPause) {
    TempDir dir;
    const auto credential = dir.path() / "cred.json";
    const auto log = dir.path() / "cred.json.log";
    put_file(log, "a former log\n");
    RegisteredService service(in_quotes(HOST_PROGRAM) + L" winservice 0 " +
                              in_quotes(credential.native()));
    ASSERT_TRUE(service.valid());

    auto seen = start_and_watch(service);
    auto own_start = std::find_if(seen.begin(), seen.end(), [](const auto& status) {
        return status.dwCurrentState == SERVICE_START_PENDING && status.dwWaitHint == 10000 &&
               status.dwControlsAccepted == 0;
    });
    EXPECT_NE(own_start, seen.end()) << "no START_PENDING with the service's wait hint";
    ASSERT_FALSE(seen.empty());
    ASSERT_EQ(seen.back().dwCurrentState, SERVICE_RUNNING);
    EXPECT_EQ(seen.back().dwControlsAccepted, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN);
    EXPECT_EQ(seen.back().dwWaitHint, 0u);
    EXPECT_EQ(seen.back().dwServiceType, SERVICE_WIN32_OWN_PROCESS);

    // Wine lets the child go no further than its first call that Wine lacks;
    // its report reaches the log, and again as it is started again.
    auto reports = [&] {
        return count_of(read_file(log), "Error: ");
    };
    ASSERT_TRUE(wait_until([&] { return reports() >= 1; }, 10s)) << read_file(log);
    const auto first = Clock::now();
    ASSERT_TRUE(wait_until([&] { return reports() >= 2; }, 10s)) << read_file(log);
    const long long again = ms_since(first);
    EXPECT_GT(again, 2000) << read_file(log);
    EXPECT_LT(again, 6000) << read_file(log);
    const std::string text = read_file(log);
    EXPECT_THAT(text, Not(HasSubstr("a former log")));
    // Wine lets every process take the console user's token: someone is at
    // the console from the first look, which writes no line of its own.
    EXPECT_THAT(text, Not(HasSubstr("quorssh-host-rdp: nobody")));
    EXPECT_THAT(text, Not(HasSubstr("quorssh-host-rdp: someone")));

    // INTERROGATE and PAUSE leave it running; Wine's manager ignores what the
    // handler gives, so those results are tested on the handler itself.
    service.control(SERVICE_CONTROL_INTERROGATE);
    service.control(SERVICE_CONTROL_PAUSE);
    EXPECT_EQ(service.status().dwCurrentState, SERVICE_RUNNING);
    const std::size_t before = reports();
    ASSERT_TRUE(wait_until([&] { return reports() > before; }, 10s))
        << "no child after the controls: " << read_file(log);

    // The child has ended right after its report: a second later the service
    // is in its pause.
    std::this_thread::sleep_for(1s);
    const long long stopped = service.timed_stop("during a pause");
    ASSERT_GE(stopped, 0) << "not stopped";
    EXPECT_LT(stopped, 2000);
}

TEST(ServiceScm, ChildGetsTheWordsAsStored) {
    TempDir dir;
    const auto folder = dir.path() / "a folder";
    std::filesystem::create_directories(folder);
    const auto credential = folder / "cred.json";
    // The third word reaches the child's usage error unchanged; quotes and a
    // trailing backslash are stored escaped by the Windows rules.
    RegisteredService service(in_quotes(HOST_PROGRAM) + L" winservice 0 " +
                              in_quotes(credential.native()) + L" \"not \\\"so\\\" attended\\\\\"");
    ASSERT_TRUE(service.valid());
    ASSERT_TRUE(service.start());
    const auto log = folder / "cred.json.log";
    const std::string report =
        "Error: quorssh-host-rdp service [port] [file] [attended [seconds]]: not not \"so\" "
        "attended\\\n";
    EXPECT_TRUE(wait_until([&] { return read_file(log).find(report) != std::string::npos; }, 10s))
        << read_file(log);
}

// The scripted child's process id, from its first line.
std::optional<DWORD> child_pid(const std::string& log) {
    auto at = log.rfind("child ");
    if (at == std::string::npos) {
        return std::nullopt;
    }
    return static_cast<DWORD>(std::stoul(log.substr(at + 6)));
}

// The service with the scripted child, its log in a folder of its own;
// stopped and deleted before the folder goes.
struct ScriptedService {
    TempDir dir;
    std::filesystem::path credential = dir.path() / "cred.json";
    std::filesystem::path log = dir.path() / "cred.json.log";
    RegisteredService service{in_quotes(SCRIPTED_HOST) + L" winservice 0 " +
                              in_quotes(credential.native())};

    // Started, and its child has written the numbered line.
    bool started_and_ticked(int tick) {
        const std::string line = fmt::format("tick {}\n", tick);
        return service.valid() && service.start() &&
               wait_until([&] { return read_file(log).find(line) != std::string::npos; }, 10s);
    }
};

TEST(ServiceScm, StopEndsTheRunningChild) {
    ScriptedService scripted;
    ASSERT_TRUE(scripted.started_and_ticked(3)) << read_file(scripted.log);
    RegisteredService& service = scripted.service;
    const std::string text = read_file(scripted.log);
    EXPECT_THAT(text,
                HasSubstr(fmt::format(": [0] [{}]\n", display_text(scripted.credential.native()))));
    auto pid = child_pid(text);
    ASSERT_TRUE(pid) << text;
    HANDLE raw_child = OpenProcess(SYNCHRONIZE, FALSE, *pid);
    ASSERT_NE(raw_child, nullptr) << "OpenProcess: " << GetLastError();
    std::unique_ptr<void, decltype(&CloseHandle)> child(raw_child, CloseHandle);

    const long long stopped = service.timed_stop("while a child ran");
    ASSERT_GE(stopped, 0) << "not stopped";
    EXPECT_LT(stopped, 2000);
    EXPECT_EQ(WaitForSingleObject(child.get(), 0), WAIT_OBJECT_0) << "the child still runs";
}

TEST(ServiceScm, LogGrownPastTheLimitIsCutWhileTheChildRuns) {
    ScriptedService scripted;
    ASSERT_TRUE(scripted.started_and_ticked(1)) << read_file(scripted.log);
    const auto& log = scripted.log;

    HANDLE raw = CreateFileW(log.c_str(), FILE_APPEND_DATA,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(raw, INVALID_HANDLE_VALUE) << GetLastError();
    {
        std::unique_ptr<void, decltype(&CloseHandle)> filler(raw, CloseHandle);
        const std::string block(LOG_LIMIT + 1, 'x');
        DWORD written = 0;
        ASSERT_TRUE(
            WriteFile(raw, block.data(), static_cast<DWORD>(block.size()), &written, nullptr));
        ASSERT_EQ(written, block.size());
    }
    const std::string note = rotation_note(LOG_LIMIT);
    EXPECT_TRUE(wait_until(
        [&] {
            std::string text = read_file(log);
            return text.starts_with(note) && text.find("tick", note.size()) != std::string::npos;
        },
        5s))
        << read_file(log).substr(0, 200);
    EXPECT_LT(std::filesystem::file_size(log), 4096u);
}

// The processes whose parent is the given one.
std::vector<DWORD> children_of(DWORD parent) {
    std::vector<DWORD> children;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) {
        return children;
    }
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot, &entry); more;
         more = Process32NextW(snapshot, &entry)) {
        if (entry.th32ParentProcessID == parent) {
            children.push_back(entry.th32ProcessID);
        }
    }
    CloseHandle(snapshot);
    return children;
}

TEST(ServiceScm, WithoutALogTheChildStillRuns) {
    TempDir dir;
    const auto credential = dir.path() / "no such folder" / "cred.json";
    RegisteredService service(in_quotes(SCRIPTED_HOST) + L" winservice 0 " +
                              in_quotes(credential.native()));
    ASSERT_TRUE(service.valid());
    ASSERT_TRUE(service.start());
    ASSERT_TRUE(service.wait_for_state(SERVICE_RUNNING, 10s));
    const DWORD service_pid = service.status().dwProcessId;
    EXPECT_TRUE(wait_until([&] { return !children_of(service_pid).empty(); }, 10s));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "no such folder"));
}

} // namespace
} // namespace qhr
