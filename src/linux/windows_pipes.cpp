// Linux stand-ins for the Windows session layer: the X display's owner as the
// console user, the display as the session, Unix-domain sockets as pipes.
#include "windows_pipes.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "base/os_string.hpp"

extern char** environ;

namespace qhr {

// Linux has no DLL search order to restrict.
Result<void> harden_dll_search() {
    return {};
}

void OsHandle::reset(Native value) {
    if (value_ >= 0) {
        ::close(static_cast<int>(value_));
    }
    value_ = value;
}

std::uint32_t current_process_id() {
    return static_cast<std::uint32_t>(::getpid());
}

namespace {

// The number N of DISPLAY ":N" or ":N.S", if the display is local.
std::optional<std::uint32_t> display_number() {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || display[0] != ':') {
        return std::nullopt;
    }
    const char* end = display + 1;
    while (*end >= '0' && *end <= '9') {
        ++end;
    }
    std::uint32_t number = 0;
    auto [ptr, ec] = std::from_chars(display + 1, end, number);
    if (ec != std::errc() || ptr == display + 1 || (*end != '\0' && *end != '.')) {
        return std::nullopt;
    }
    return number;
}

std::string display_socket_path(std::uint32_t number) {
    return fmt::format("/tmp/.X11-unix/X{}", number);
}

// The uid of a Unix-user SID "S-1-22-1-{uid}".
std::optional<uid_t> uid_of_sid(std::string_view sid) {
    constexpr std::string_view prefix = "S-1-22-1-";
    if (!sid.starts_with(prefix) || sid.size() == prefix.size()) {
        return std::nullopt;
    }
    std::uint32_t uid = 0;
    auto digits = sid.substr(prefix.size());
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), uid);
    if (ec != std::errc() || ptr != digits.data() + digits.size() || uid == 0xFFFFFFFFu) {
        return std::nullopt;
    }
    return static_cast<uid_t>(uid);
}

std::string sid_of_uid(uid_t uid) {
    return fmt::format("S-1-22-1-{}", uid);
}

// A socket address for the path; a path that does not fit, or that holds a
// NUL, is refused rather than cut.
Result<sockaddr_un> socket_address(std::string_view path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.find('\0') != std::string_view::npos || path.empty()) {
        return fail(Error::os(EINVAL));
    }
    if (path.size() >= sizeof address.sun_path) {
        return fail(Error::os(ENAMETOOLONG));
    }
    std::memcpy(address.sun_path, path.data(), path.size());
    return address;
}

struct Account {
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
    EnvPairs pairs; // the user's own default variables
};

Result<Account> account_of(uid_t uid) {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    int rc = 0;
    while ((rc = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found)) == ERANGE) {
        buffer.resize(buffer.size() * 2);
    }
    if (found == nullptr) {
        return fail(
            Error::os(rc != 0 ? rc : ENOENT).context(fmt::format("getpwuid_r (uid {})", uid)));
    }
    Account account;
    account.uid = uid;
    account.gid = entry.pw_gid;
    // initgroups' list, gathered before fork: the child may only call what
    // is safe after fork in a threaded process.
    int count = 32;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    while (::getgrouplist(entry.pw_name, entry.pw_gid, groups.data(), &count) < 0) {
        groups.resize(static_cast<std::size_t>(count) + 32);
        count = static_cast<int>(groups.size());
    }
    groups.resize(static_cast<std::size_t>(count));
    account.groups = std::move(groups);
    account.pairs = {{"HOME", entry.pw_dir},
                     {"LOGNAME", entry.pw_name},
                     {"SHELL", entry.pw_shell},
                     {"USER", entry.pw_name}};
    return account;
}

} // namespace

// Root stands for SYSTEM, and the display's socket for a signed-in console.
bool someone_at_console() {
    if (geteuid() != 0) {
        return false;
    }
    return console_session_id() != NO_CONSOLE_SESSION;
}

// There are no COM classes on Linux: every well-formed id is unregistered.
Result<std::string> probe_com_class(std::string_view class_id) {
    if (!is_class_id(class_id)) {
        return failf("not a class id: {}", class_id);
    }
    return std::string("0x80040154");
}

// ---- console user and helper process ---------------------------------------------

std::uint32_t console_session_id() {
    auto number = display_number();
    struct stat st {};
    if (!number || *number == NO_CONSOLE_SESSION ||
        ::lstat(display_socket_path(*number).c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) {
        return NO_CONSOLE_SESSION;
    }
    return *number;
}

Result<ConsoleUser> console_user_token() {
    std::uint32_t session = console_session_id();
    if (session == NO_CONSOLE_SESSION) {
        return fail("nobody's session is at the console");
    }
    // The socket file stands for the signed-in user's token: held open, its
    // owner cannot change under us.
    int fd = ::open(display_socket_path(session).c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return fail(Error::last_os().context("open (the X display's socket)"));
    }
    OsHandle token(fd);
    QHR_TRY(raise_token_for_ui(token));
    std::string sid = QHR_TRY(token_user_sid(token));
    return ConsoleUser{std::move(sid), std::move(token), session};
}

// X has no integrity levels: any client of the display may drive it.
Result<void> raise_token_for_ui(const OsHandle&) {
    return {};
}

Result<std::string> token_user_sid(const OsHandle& token) {
    struct stat st {};
    if (::fstat(static_cast<int>(token.get()), &st) != 0) {
        return fail(Error::last_os().context("fstat (the X display's socket)"));
    }
    return sid_of_uid(st.st_uid);
}

Result<bool> own_ui_access() {
    return true;
}

EnvPairs service_environment() {
    EnvPairs pairs;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        if (auto pair = split_env_string(*entry)) {
            pairs.push_back({display_text(pair->name), display_text(pair->value)});
        }
    }
    return pairs;
}

namespace {

// The helper's environment on Linux, of the same shape as on Windows: the
// service's display, the user's own default variables, a PATH of the
// system's programs only.
EnvPairs linux_helper_environment(const EnvPairs& service, const EnvPairs& user) {
    EnvPairs out;
    for (std::string_view name : {"DISPLAY"}) {
        if (auto value = find_env(service, name)) {
            out.push_back({std::string(name), std::move(*value)});
        }
    }
    for (std::string_view name : {"HOME", "LOGNAME", "SHELL", "USER"}) {
        if (auto value = find_env(user, name)) {
            out.push_back({std::string(name), std::move(*value)});
        }
    }
    out.push_back({"PATH", "/usr/bin:/bin"});
    std::ranges::stable_sort(out, {}, [](const EnvPair& pair) { return env_name_key(pair.name); });
    return out;
}

// NUL-terminated strings and the pointer array execve takes.
struct CStrings {
    std::vector<std::string> strings;
    std::vector<char*> pointers;
    void finish() {
        for (std::string& s : strings) {
            pointers.push_back(s.data());
        }
        pointers.push_back(nullptr);
    }
};

[[noreturn]] void child_failed(int report_fd, int stage) {
    int code[2] = {stage, errno};
    [[maybe_unused]] auto n = ::write(report_fd, code, sizeof code);
    ::_exit(127);
}

} // namespace

Result<StartedProcess> create_helper_process(const ConsoleUser& user, std::string_view program_path,
                                             std::string_view arguments) {
    auto uid = uid_of_sid(user.sid);
    if (!uid) {
        return failf("not a Unix account's SID: {}", user.sid);
    }
    Account account = QHR_TRY(account_of(*uid));
    bool drop = ::geteuid() == 0;

    // The words as Windows would split the unquoted argument text.
    CStrings argv;
    argv.strings.emplace_back(program_path);
    std::size_t start = 0;
    while (start <= arguments.size()) {
        std::size_t end = std::min(arguments.find(' ', start), arguments.size());
        if (end > start) {
            argv.strings.emplace_back(arguments.substr(start, end - start));
        }
        start = end + 1;
    }
    argv.finish();
    CStrings envp;
    for (const EnvPair& pair : linux_helper_environment(service_environment(), account.pairs)) {
        envp.strings.push_back(pair.name + "=" + pair.value);
    }
    envp.finish();

    // No standard handles, as on Windows; and the report of a failure before
    // the program runs.
    OsHandle null_fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!null_fd.valid()) {
        return fail(Error::last_os().context("open (/dev/null)"));
    }
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        return fail(Error::last_os().context("pipe2"));
    }
    OsHandle report_read(report[0]);
    OsHandle report_write(report[1]);

    pid_t pid = ::fork();
    if (pid < 0) {
        return fail(Error::last_os().context("fork"));
    }
    if (pid == 0) {
        int null = static_cast<int>(null_fd.get());
        int out = static_cast<int>(report_write.get());
        // Its own session, as a signed-in user's programs have theirs.
        if (::setsid() < 0) {
            child_failed(out, 1);
        }
        if (drop) {
            if (::setgroups(account.groups.size(), account.groups.data()) != 0) {
                child_failed(out, 2);
            }
            if (::setgid(account.gid) != 0) {
                child_failed(out, 3);
            }
            if (::setuid(account.uid) != 0) {
                child_failed(out, 4);
            }
        }
        if (::dup2(null, 0) < 0 || ::dup2(null, 1) < 0 || ::dup2(null, 2) < 0) {
            child_failed(out, 5);
        }
        // Nothing of the service's is inherited but the report pipe, which
        // closes on exec.
        if (out > 3) {
            ::close_range(3, static_cast<unsigned>(out - 1), 0);
        }
        ::close_range(static_cast<unsigned>(out + 1), ~0u, 0);
        ::execve(argv.pointers[0], argv.pointers.data(), envp.pointers.data());
        child_failed(out, 6);
    }
    report_write.reset();
    int code[2] = {0, 0};
    ssize_t n = 0;
    do {
        n = ::read(static_cast<int>(report_read.get()), code, sizeof code);
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
        ::waitpid(pid, nullptr, 0);
        static constexpr const char* stages[] = {"",       "setsid", "setgroups", "setgid",
                                                 "setuid", "dup2",   "execve"};
        const char* stage = code[0] >= 1 && code[0] <= 6 ? stages[code[0]] : "execve";
        return fail(Error::os(code[1]).context(stage));
    }
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) {
        // Nobody could wait for a helper without its handle: it is ended
        // here rather than left running unwatched.
        int error = errno;
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        return fail(Error::os(error).context("pidfd_open"));
    }
    return StartedProcess{static_cast<std::uint32_t>(pid), OsHandle(pidfd)};
}

std::uint32_t wait_exit_code(const OsHandle& process) {
    siginfo_t info{};
    while (::waitid(P_PIDFD, static_cast<id_t>(process.get()), &info, WEXITED) != 0) {
        if (errno != EINTR) {
            return UNREADABLE_EXIT_CODE;
        }
    }
    if (info.si_code == CLD_EXITED) {
        return static_cast<std::uint32_t>(info.si_status);
    }
    // Killed by a signal: the shell's convention.
    return 128u + static_cast<std::uint32_t>(info.si_status);
}

// ---- the running program ---------------------------------------------------------

Result<std::string> own_program_path() {
    std::string path(256, '\0');
    for (;;) {
        ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
        if (n < 0) {
            return fail(Error::last_os());
        }
        if (static_cast<std::size_t>(n) < path.size()) {
            path.resize(static_cast<std::size_t>(n));
            return path;
        }
        path.resize(path.size() * 2);
    }
}

std::optional<std::string> environment_variable(std::string_view name) {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) {
        return std::nullopt;
    }
    std::string_view bytes(value);
    if (display_text(bytes) != bytes) {
        return std::nullopt;
    }
    return std::string(bytes);
}

void end_process_now(std::uint32_t code) {
    ::_exit(static_cast<int>(code));
}

// ---- pipes -----------------------------------------------------------------------

std::string pipe_name_prefix() {
    const char* dir = std::getenv("TMPDIR");
    return fmt::format("{}/quorssh-host-rdp-", dir != nullptr && dir[0] != '\0' ? dir : "/tmp");
}

void Pipe::close() {
    if (!socket_path_.empty()) {
        ::unlink(socket_path_.c_str());
        socket_path_.clear();
    }
    handle_.reset();
}

Result<std::size_t> Pipe::read(std::span<std::uint8_t> buffer) {
    while (true) {
        ssize_t n = ::read(static_cast<int>(handle_.get()), buffer.data(), buffer.size());
        if (n >= 0) {
            return static_cast<std::size_t>(n);
        }
        if (errno != EINTR) {
            return fail(Error::last_os());
        }
    }
}

Result<std::size_t> Pipe::write(std::span<const std::uint8_t> bytes) {
    while (true) {
        // A reader that has gone is an error here, not a signal.
        ssize_t n =
            ::send(static_cast<int>(handle_.get()), bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n >= 0) {
            return static_cast<std::size_t>(n);
        }
        if (errno != EINTR) {
            return fail(Error::last_os());
        }
    }
}

Result<Pipe> create_pipe(std::string_view name, bool inbound, std::string_view sid) {
    if (!is_account_sid(sid)) {
        return failf("not an account's SID: {}", sid);
    }
    auto uid = uid_of_sid(sid);
    if (!uid) {
        return fail(Error::os(EINVAL).context("the pipe's security descriptor"));
    }
    auto pipe_context = [&] {
        return fmt::format("the pipe {} (made by another process first?)", name);
    };
    auto address = socket_address(name);
    if (!address) {
        return fail(std::move(address.error()).context(pipe_context()));
    }
    OsHandle fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) {
        return fail(Error::last_os().context(pipe_context()));
    }
    // bind makes the file and fails when the path exists in any form.
    if (::bind(static_cast<int>(fd.get()), reinterpret_cast<const sockaddr*>(&*address),
               sizeof *address) != 0) {
        return fail(Error::last_os().context(pipe_context()));
    }
    Pipe pipe(std::move(fd), inbound, std::string(name));
    // Nobody can connect before listen: by then only the account may.
    if (::fchmodat(AT_FDCWD, pipe.socket_path().c_str(), 0600, 0) != 0 ||
        ::fchownat(AT_FDCWD, pipe.socket_path().c_str(), *uid, static_cast<gid_t>(-1),
                   AT_SYMLINK_NOFOLLOW) != 0) {
        return fail(Error::last_os().context("the pipe's security descriptor"));
    }
    // A backlog of none holds one client: like the pipe's single instance,
    // a second finds it busy.
    if (::listen(static_cast<int>(pipe.handle().get()), 0) != 0) {
        return fail(Error::last_os().context(pipe_context()));
    }
    return pipe;
}

Result<Pipe> accept_helper_client(Pipe pipe, std::uint32_t helper_pid, bool check_session,
                                  std::uint32_t /*helper_session*/) {
    int client = -1;
    do {
        client = ::accept4(static_cast<int>(pipe.handle().get()), nullptr, nullptr, SOCK_CLOEXEC);
    } while (client < 0 && errno == EINTR);
    if (client < 0) {
        return fail(Error::last_os().context("accept"));
    }
    bool inbound = pipe.inbound();
    // One client only, as a pipe of one instance: the listener and its file
    // go at once.
    pipe.close();
    Pipe connected(OsHandle(client), inbound);

    ucred cred{};
    socklen_t size = sizeof cred;
    if (::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0) {
        return fail(Error::last_os().context("SO_PEERCRED"));
    }
    std::optional<std::uint32_t> session;
    if (check_session && static_cast<std::uint32_t>(cred.pid) == helper_pid) {
        pid_t sid = ::getsid(cred.pid);
        if (sid < 0) {
            return fail(Error::last_os().context("getsid"));
        }
        session = static_cast<std::uint32_t>(sid);
    }
    // The helper leads the session it was started in, whose id is its own.
    if (auto refusal = helper_client_refusal(static_cast<std::uint32_t>(cred.pid), helper_pid,
                                             session, helper_pid)) {
        ::shutdown(client, SHUT_RDWR);
        return fail(std::move(*refusal));
    }
    // The direction this end does not use is shut.
    ::shutdown(client, inbound ? SHUT_WR : SHUT_RD);
    return connected;
}

Result<Pipe> open_pipe_end(std::string_view path, bool write) {
    auto address = QHR_TRY(socket_address(path));
    // Not blocking while connecting: a pipe whose one place is taken is busy
    // at once rather than waited for.
    OsHandle fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid()) {
        return fail(Error::last_os());
    }
    int raw = static_cast<int>(fd.get());
    if (::connect(raw, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return fail(Error::last_os());
    }
    int flags = ::fcntl(raw, F_GETFL);
    if (flags < 0 || ::fcntl(raw, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        return fail(Error::last_os());
    }
    ::shutdown(raw, write ? SHUT_RD : SHUT_WR);
    return Pipe(std::move(fd), !write);
}

// ---- the program's own children ------------------------------------------------

Result<StartedProcess> start_service_child(const OsString& program,
                                           std::span<const OsString> words) {
    CStrings argv;
    argv.strings.push_back(program);
    argv.strings.push_back("service");
    argv.strings.insert(argv.strings.end(), words.begin(), words.end());
    argv.finish();
    // As on Windows, where only the three standard handles are handed on.
    posix_spawn_file_actions_t actions;
    if (int rc = ::posix_spawn_file_actions_init(&actions); rc != 0) {
        return fail(Error::os(rc));
    }
    int rc = ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid = -1;
    if (rc == 0) {
        rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.pointers.data(), environ);
    }
    ::posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        return fail(Error::os(rc));
    }
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) {
        // A child that cannot be waited for is not left running.
        Error error = Error::last_os().context("pidfd_open");
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return fail(std::move(error));
    }
    return StartedProcess{static_cast<std::uint32_t>(pid), OsHandle(pidfd)};
}

Result<ProcessEnd> wait_process_end(const StartedProcess& process) {
    siginfo_t info{};
    while (::waitid(P_PIDFD, static_cast<id_t>(process.handle.get()), &info, WEXITED) != 0) {
        if (errno != EINTR) {
            return fail(Error::last_os().context("waitid"));
        }
    }
    if (info.si_code == CLD_EXITED) {
        return ProcessEnd{static_cast<std::uint32_t>(info.si_status), 0, {}};
    }
    // Ended by a signal: its number and name say what the exception's status
    // says on Windows.
    const char* name = ::sigabbrev_np(info.si_status);
    return ProcessEnd{0, info.si_status, name != nullptr ? std::string("SIG") + name : ""};
}

} // namespace qhr
