// What the pipe tests need from the platform: this process's own account as
// a console user, and the child program beside the test.
#pragma once

#include <string>

#include "windows_pipes.hpp"

namespace qhr::test {

// This process's account, token and session, as console_user_token would
// give them for the console user.
ConsoleUser own_console_user();

// The path of tests/pipe_child beside the running test.
std::string child_program();

} // namespace qhr::test
