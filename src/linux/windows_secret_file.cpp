// Private files and the own log on Linux: mode 0600 for this account, the
// temporary file made exclusively without following links, synced, then
// renamed into place; the log refused unless a regular file with one link
// owned by the effective user.
#include "windows_secret_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "base/os_string.hpp"

namespace qhr {

namespace {

std::string shown(const std::filesystem::path& path) {
    return display_text(path.native());
}

Result<void> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return fail(Error::last_os());
        }
        if (written == 0) {
            return fail("failed to write whole buffer");
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

Result<void> write_new_file(const std::filesystem::path& temporary, std::string_view bytes) {
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        return fail(Error::last_os().context(fmt::format("making {} anew", shown(temporary))));
    }
    Result<void> written = write_all(fd, bytes);
    if (written && ::fsync(fd) != 0) {
        written = fail(Error::last_os());
    }
    ::close(fd);
    return written;
}

} // namespace

// A Linux rename does not fail because a reader holds the target open.
bool rename_error_retried(int) {
    return false;
}

Result<void> write_private_file(const std::filesystem::path& path, std::string_view bytes) {
    const std::filesystem::path temporary = temporary_path(path);
    ::unlink(temporary.c_str());
    Result<void> result = write_new_file(temporary, bytes);
    if (result) {
        RenameSteps steps{
            .rename = [&] { return ::rename(temporary.c_str(), path.c_str()) == 0 ? 0 : errno; },
            .sleep = [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); },
        };
        result = rename_into_place(steps, temporary, path);
    }
    if (!result) {
        ::unlink(temporary.c_str());
    }
    return result;
}

Result<void> LogFile::write(std::string_view text) {
    return write_all(static_cast<int>(handle_), text);
}

void LogFile::close() {
    if (handle_ != -1) {
        ::close(static_cast<int>(handle_));
        handle_ = -1;
    }
}

Result<LogFile> open_own_log(const std::filesystem::path& path) {
    const uid_t own = ::geteuid();
    int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        // O_NOFOLLOW reports a symbolic link at the path as ELOOP: that is a
        // refusal of ours, not a failure to open.
        if (errno == ELOOP) {
            return failf("{} is a link or not a plain file", shown(path));
        }
        return fail(Error::last_os().context(fmt::format("opening {}", shown(path))));
    }
    LogFile file(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        return fail(Error::last_os().context("fstat"));
    }
    if (!S_ISREG(st.st_mode)) {
        return failf("{} is a link or not a plain file", shown(path));
    }
    if (st.st_nlink != 1) {
        return failf("{} has another name too ({} names)", shown(path),
                     static_cast<std::uint64_t>(st.st_nlink));
    }
    if (st.st_uid != own) {
        return failf("{} is owned by uid {}, not by this account", shown(path), st.st_uid);
    }
    return file;
}

} // namespace qhr
