// A process that ends while the spare key still types a Unicode character
// puts the key's own symbols back on its way out. A program of its own: the
// child that types must be the first of its process to inject.
#include "windows_input.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "linux/xvfb.hpp"

// Last: Xlib's macros clash with GoogleTest's names.
#include "linux/x_client.hpp"

namespace qhr {
namespace {

TEST(X11InputAtExit, TheSpareKeyIsPutBackWhenTheProcessEnds) {
    test::Xvfb screen("320x200x24");
    ASSERT_TRUE(screen.ok());
    Display* d = XOpenDisplay(nullptr);
    ASSERT_NE(d, nullptr);
    const std::vector<KeySym> before = test::key_map(d);

    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        send_unicode(0x00E9, true);
        send_unicode(0x00E9, false);
        Display* own = XOpenDisplay(nullptr);
        const bool bound = own != nullptr && test::key_map(own) != before;
        // Well within the key's hold: only the way out puts it back.
        std::exit(bound && input_counters().taken == 2 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(test::key_map(d), before);
    XCloseDisplay(d);
}

} // namespace
} // namespace qhr
