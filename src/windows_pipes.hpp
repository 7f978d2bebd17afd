// The Windows session layer: DLL search, console presence, the COM probe, the
// console user and the helper process, and the pipes between service and
// helper.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/os_string.hpp"
#include "byte_stream.hpp"

namespace qhr {

// Restricts the search for DLLs loaded later to the system's safe directories.
Result<void> harden_dll_search();

// Whether a user is signed in at the console and this process may take that
// user's token (only SYSTEM may).
bool someone_at_console();

// The text form of a COM class id: 36 bytes, dashes at 8, 13, 18 and 23, hex
// digits elsewhere, no braces.
bool is_class_id(std::string_view text);

// Tries to create an in-process COM object of the class; gives the HRESULT as
// "0x" and eight lower-case hex digits.
Result<std::string> probe_com_class(std::string_view class_id);

// ---- handles ---------------------------------------------------------------

// One owned handle of the system: a Windows HANDLE, or a file descriptor on
// Linux. Closed when dropped; failures to close are ignored.
class OsHandle {
public:
    using Native = std::intptr_t;
    static constexpr Native none = -1;

    OsHandle() = default;
    explicit OsHandle(Native value) : value_(value) {}
    OsHandle(OsHandle&& other) noexcept : value_(std::exchange(other.value_, none)) {}
    OsHandle& operator=(OsHandle&& other) noexcept {
        if (this != &other) {
            reset(std::exchange(other.value_, none));
        }
        return *this;
    }
    OsHandle(const OsHandle&) = delete;
    OsHandle& operator=(const OsHandle&) = delete;
    ~OsHandle() { reset(); }

    Native get() const { return value_; }
    bool valid() const { return value_ != none; }
    Native release() { return std::exchange(value_, none); }
    void reset(Native value = none);

private:
    Native value_ = none;
};

// ---- console user and helper process ---------------------------------------

// The signed-in console user: SID text, primary token, console session.
// On Linux the account is the owner of the X display's socket, written as the
// SID "S-1-22-1-{uid}" (the Unix-user authority), the token an O_PATH handle
// of that socket, and the session the display's number.
struct ConsoleUser {
    std::string sid;
    OsHandle token;
    std::uint32_t session = 0;
};

// A started process. On Linux the handle is a pidfd.
struct StartedProcess {
    std::uint32_t process_id = 0;
    OsHandle handle;
};

struct EnvPair {
    std::string name;
    std::string value;
    bool operator==(const EnvPair&) const = default;
};
using EnvPairs = std::vector<EnvPair>;

// Variables the helper takes from the service's environment and from the
// console user's own block.
inline constexpr std::string_view SERVICE_ENV_NAMES[] = {"SystemRoot", "windir", "SystemDrive",
                                                         "ProgramData", "COMPUTERNAME"};
inline constexpr std::string_view USER_ENV_NAMES[] = {"USERPROFILE", "LOCALAPPDATA", "APPDATA",
                                                      "TEMP",        "TMP",          "USERNAME",
                                                      "USERDOMAIN",  "HOMEDRIVE",    "HOMEPATH"};

inline constexpr std::uint32_t NO_CONSOLE_SESSION = 0xFFFFFFFF;
inline constexpr std::uint32_t UNREADABLE_EXIT_CODE = 0xFFFFFFFF;

// The sort key of an environment variable's name: its bytes with a-z turned
// into A-Z, compared byte by byte (a prefix sorts first).
std::string env_name_key(std::string_view name);

// One "name=value" string of an environment block, split at the first "="
// after its first character; none without such an "=".
std::optional<EnvPair> split_env_string(std::string_view text);

// The pairs of a UTF-16 environment block, up to its first empty string;
// invalid UTF-16 units become U+FFFD.
EnvPairs env_pairs_of_block(std::u16string_view block);

// The calling process's environment, in its order.
EnvPairs service_environment();

// The value of the first pair whose name equals the name with ASCII letters
// compared without case and whose value holds no NUL.
std::optional<std::string> find_env(const EnvPairs& pairs, std::string_view name);

// The helper's environment: the chosen service and user variables, PATH from
// the service's SystemRoot, sorted by env_name_key.
EnvPairs helper_environment(const EnvPairs& service, const EnvPairs& user);

// "name=value" strings as UTF-16, each NUL-terminated, and one NUL more.
std::u16string environment_block(const EnvPairs& pairs);

// The console session, the user's token made fit for the helper, its SID.
Result<ConsoleUser> console_user_token();

// Gives the token the helper's integrity level and UI access.
Result<void> raise_token_for_ui(const OsHandle& token);

// The SID text of the token's user.
Result<std::string> token_user_sid(const OsHandle& token);

// The active console session, NO_CONSOLE_SESSION when none is attached.
std::uint32_t console_session_id();

// Whether the calling process's token has UI access.
Result<bool> own_ui_access();

// Starts the program as the console user in the user's session, with the
// helper's environment; the argument text follows the quoted path.
Result<StartedProcess> create_helper_process(const ConsoleUser& user, std::string_view program_path,
                                             std::string_view arguments);

// Waits for the process to end and gives its exit code, UNREADABLE_EXIT_CODE
// when it cannot be read.
std::uint32_t wait_exit_code(const OsHandle& process);

// ---- the running program ---------------------------------------------------

// The path of this program's own file, or the system's error.
Result<std::string> own_program_path();

// The variable's value, none when it is unset or its value is not valid text.
std::optional<std::string> environment_variable(std::string_view name);

// Ends the whole process with the code at once: no other thread is waited for
// and no clean-up of the program's runs; what was written on standard error
// stays written.
[[noreturn]] void end_process_now(std::uint32_t code);

// ---- pipes -------------------------------------------------------------------

inline constexpr std::string_view PIPE_SDDL = "D:P(A;;GA;;;SY)(A;;GRGW;;;{})";
inline constexpr std::uint32_t PIPE_BUFFER = 1048576;

// One end of a pipe between the service and the helper, as a blocking byte
// stream. A pipe whose other end has gone reads as the end (0 bytes).
class Pipe final : public ByteReader, public ByteWriter {
public:
    Pipe() = default;
    // socket_path: on Linux, the listening socket's file, removed with it.
    explicit Pipe(OsHandle handle, bool inbound = false, std::string socket_path = {})
        : handle_(std::move(handle)), inbound_(inbound), socket_path_(std::move(socket_path)) {}
    Pipe(Pipe&& other) noexcept
        : handle_(std::move(other.handle_)), inbound_(other.inbound_),
          socket_path_(std::exchange(other.socket_path_, {})) {}
    Pipe& operator=(Pipe&& other) noexcept {
        if (this != &other) {
            close();
            handle_ = std::move(other.handle_);
            inbound_ = other.inbound_;
            socket_path_ = std::exchange(other.socket_path_, {});
        }
        return *this;
    }
    ~Pipe() override { close(); }

    Result<std::size_t> read(std::span<std::uint8_t> buffer) override;
    Result<std::size_t> write(std::span<const std::uint8_t> bytes) override;

    // Closes the handle (and removes a listening socket's file).
    void close();

    const OsHandle& handle() const { return handle_; }
    bool inbound() const { return inbound_; }
    const std::string& socket_path() const { return socket_path_; }

private:
    OsHandle handle_;
    bool inbound_ = false;
    std::string socket_path_;
};

// The calling process's id.
std::uint32_t current_process_id();

// The SipHash-1-3 of the bytes under the key (k0, k1).
std::uint64_t sip_hash_1_3(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> bytes);

// Where pipe names begin: "\\.\pipe\quorssh-host-rdp-" on Windows,
// "${TMPDIR:-/tmp}/quorssh-host-rdp-" on Linux.
std::string pipe_name_prefix();

// A pipe name no other process can guess: the prefix, the kind word, "-" and
// 32 lower-case hex digits of two keyed hashes.
std::string unique_pipe_name(std::string_view kind);

// Whether the text may stand for an account in the pipe's access list:
// "S-1-" followed by digits, "-" and "S" only.
bool is_account_sid(std::string_view sid);

// The server end of a new pipe that only SYSTEM and the account may open;
// fails when any instance of the name exists.
Result<Pipe> create_pipe(std::string_view name, bool inbound, std::string_view sid);

// Why a pipe's client is not the helper, or none when it is.
std::optional<std::string> helper_client_refusal(std::uint32_t client_pid, std::uint32_t helper_pid,
                                                 std::optional<std::uint32_t> client_session,
                                                 std::uint32_t helper_session);

// Waits for the pipe's client and keeps it only when it is the helper's process
// (and, with check_session, in the helper's session). Every failure closes the
// pipe.
Result<Pipe> accept_helper_client(Pipe pipe, std::uint32_t helper_pid, bool check_session,
                                  std::uint32_t helper_session);

// The helper's open of an existing pipe: write-only or read-only; the server
// may identify the client but not act in its name.
Result<Pipe> open_pipe_end(std::string_view path, bool write);

// ---- the program's own children ------------------------------------------------

// How a child process ended.
struct ProcessEnd {
    // Its exit code; on Windows also the status of an exception that ended it.
    std::uint32_t exit_code = 0;
    // Linux: the signal that ended it (0 when it exited), and the signal's
    // name ("SIGKILL") when the system has one.
    int signal = 0;
    std::string signal_name;
};

// Starts the program with the word `service` and the words after it, sharing
// this process's standard input, output and error and no other handle; the
// system's error, without context, when it cannot be started.
Result<StartedProcess> start_service_child(const OsString& program,
                                           std::span<const OsString> words);

// Waits for the process to end and tells how it ended.
Result<ProcessEnd> wait_process_end(const StartedProcess& process);

} // namespace qhr
