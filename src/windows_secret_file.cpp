// The parts of the private-file writer that are the same on every platform.
#include "windows_secret_file.hpp"

#include "base/os_string.hpp"

namespace qhr {

std::filesystem::path temporary_path(const std::filesystem::path& target) {
    // replace_extension already treats a leading dot as part of the stem, so
    // ".hidden" becomes ".hidden.writing" and "cred" becomes "cred.writing".
    std::filesystem::path temporary = target;
    temporary.replace_extension("writing");
    return temporary;
}

LogFile& LogFile::operator=(LogFile&& other) noexcept {
    if (this != &other) {
        close();
        handle_ = other.handle_;
        other.handle_ = -1;
    }
    return *this;
}

Result<void> rename_into_place(const RenameSteps& steps, const std::filesystem::path& temporary,
                               const std::filesystem::path& target) {
    const auto deadline = steps.now() + RENAME_RETRY.deadline;
    for (;;) {
        int code = steps.rename();
        if (code == 0) {
            return {};
        }
        if (!rename_error_retried(code) || steps.now() >= deadline) {
            return fail(Error::os(code).context(fmt::format("{} taking the name {}",
                                                            display_text(temporary.native()),
                                                            display_text(target.native()))));
        }
        steps.sleep(RENAME_RETRY.pause);
    }
}

} // namespace qhr
