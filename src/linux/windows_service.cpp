// The Windows service on Linux: there is no service control manager to be
// started by, so `winservice` fails as Windows does outside one; the log's cut
// works on the file as on Windows.
#include "windows_service.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "windows_secret_file.hpp"

namespace qhr {

Result<void> run_windows_service(std::span<const OsString>) {
    return fail(
        Error("Linux has no service control manager").context(std::string(NOT_STARTED_BY_SCM)));
}

Result<bool> rotate_log(const std::filesystem::path& path, std::uint64_t limit) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        return fail(Error::last_os());
    }
    if (static_cast<std::uint64_t>(status.st_size) <= limit) {
        return false;
    }
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return fail(Error::last_os());
    }
    LogFile file(fd);
    if (::ftruncate(fd, 0) != 0) {
        return fail(Error::last_os());
    }
    // Just opened, so this write is at the start of the file.
    QHR_TRY(file.write(rotation_note(limit)));
    return true;
}

} // namespace qhr
