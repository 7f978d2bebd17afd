#include "pipes_test_support.hpp"

#include <unistd.h>

#include <filesystem>

namespace qhr::test {

ConsoleUser own_console_user() {
    return ConsoleUser{fmt::format("S-1-22-1-{}", ::geteuid()), OsHandle(), console_session_id()};
}

std::string child_program() {
    return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "pipe_child").string();
}

} // namespace qhr::test
