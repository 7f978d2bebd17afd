// Files that other accounts must not read or redirect: the credential file,
// written whole and put in place by a rename, and the own log, opened only when
// it is a plain file with one name that this account owns.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace qhr {

// Full access for SYSTEM and the Administrators, nothing inherited from the
// folder, nobody else.
inline constexpr std::wstring_view PRIVATE_FILE_SDDL = L"D:P(A;;FA;;;SY)(A;;FA;;;BA)";

// How long a rename over a target that a reader holds open is tried again,
// counted from the moment the temporary file was closed, and the pause between
// two tries.
struct RenameRetry {
    std::chrono::milliseconds deadline;
    std::chrono::milliseconds pause;
};
inline constexpr RenameRetry RENAME_RETRY{std::chrono::milliseconds(2000),
                                          std::chrono::milliseconds(50)};

// The name a file is written under before it takes the target's name: the
// target with its extension replaced by "writing" (or ".writing" appended).
std::filesystem::path temporary_path(const std::filesystem::path& target);

// Writes the bytes as the whole new content of the file at path, readable only
// by SYSTEM and the Administrators (on Linux: mode 0600, owned by this
// account). A reader of the target sees either the old content or all of the
// new; a failure leaves the old file as it was. The bytes are not copied.
Result<void> write_private_file(const std::filesystem::path& path, std::string_view bytes);

// An open log file, closed when dropped.
class LogFile {
public:
    LogFile() = default;
    explicit LogFile(std::intptr_t handle) : handle_(handle) {}
    LogFile(LogFile&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }
    LogFile& operator=(LogFile&& other) noexcept;
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;
    ~LogFile() { close(); }

    // Appends all of the text at the end of the file.
    Result<void> write(std::string_view text);
    bool is_open() const { return handle_ != -1; }

private:
    void close();
    // A file descriptor on Linux, a HANDLE on Windows; -1 when closed.
    std::intptr_t handle_ = -1;
};

// Opens the log at path for reading and appending, making it when missing,
// only when it is a plain file (not a link, device or directory) with exactly
// one name, owned by the account this process runs as.
Result<LogFile> open_own_log(const std::filesystem::path& path);

// The steps of the final rename, apart so that the retry can be driven by a
// script: the rename itself (0 or the system's error code), the monotonic
// clock and the pause.
struct RenameSteps {
    std::function<int()> rename;
    std::function<std::chrono::steady_clock::time_point()> now = [] {
        return std::chrono::steady_clock::now();
    };
    std::function<void(std::chrono::milliseconds)> sleep;
};

// Whether a failed rename may succeed later because a reader still holds the
// target open.
bool rename_error_retried(int code);

// Renames until it succeeds, fails for good, or the deadline, taken at the
// call, has come; the error names both paths.
Result<void> rename_into_place(const RenameSteps& steps, const std::filesystem::path& temporary,
                               const std::filesystem::path& target);

#ifdef _WIN32
// The SID text of a token's user (class 1, TokenUser) or its default owner
// for new objects (class 4, TokenOwner).
Result<std::string> token_sid_text(void* token, int token_class);
#endif

} // namespace qhr
