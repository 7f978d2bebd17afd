// The two forms of a failed Windows call, one call each of the pipes, the
// private files and the peer check: I/O of a file or pipe shows
// "(os error N)", every other call its status "(0x8007XXXX)".
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "windows_peer.hpp"
#include "windows_pipes.hpp"
#include "windows_secret_file.hpp"

namespace qhr {
namespace {

// The error of a result, without its value.
template <class T> std::optional<Error> error_of(const Result<T>& result) {
    if (result) {
        return std::nullopt;
    }
    return result.error();
}

// Whether `text` is a message, a blank and `code`, where a '#' of the code
// stands for any upper-case hexadecimal digit.
bool message_then(const std::string& text, std::string_view code) {
    if (text.size() <= code.size() + 1 || text[text.size() - code.size() - 1] != ' ') {
        return false;
    }
    std::string_view end = std::string_view(text).substr(text.size() - code.size());
    for (std::size_t i = 0; i < code.size(); ++i) {
        const bool hex = (end[i] >= '0' && end[i] <= '9') || (end[i] >= 'A' && end[i] <= 'F');
        if (code[i] == '#' ? !hex : end[i] != code[i]) {
            return false;
        }
    }
    return true;
}

struct Case {
    const char* call;
    std::function<std::optional<Error>()> run;
    // The context over the system's error, if any.
    std::string context;
    // How the system's error ends: its code in the call's form.
    std::string code;
};

TEST(WindowsErrorForms, OneCallOfEachModuleInItsForm) {
    const std::filesystem::path missing =
        std::filesystem::temp_directory_path() / "quorssh-host-rdp-no-such-folder" / "cred.json";
    const std::string pipe = unique_pipe_name("frames");
    const Case cases[] = {
        // A SID text that passes the pipe's own check; the descriptor's
        // conversion refuses it.
        {"ConvertStringSecurityDescriptorToSecurityDescriptorW",
         [&] { return error_of(create_pipe(pipe, true, "S-1-")); },
         "the pipe's security descriptor", "(0x8007####)"},
        {"CreateFileW of a pipe", [&] { return error_of(open_pipe_end(pipe, true)); }, "",
         "(os error 2)"},
        {"CreateFileW of a file", [&] { return error_of(write_private_file(missing, "x")); },
         "making " + temporary_path(missing).string() + " anew", "(os error 3)"},
        // TokenDefaultDacl (6) starts with the pointer of an access list, not
        // of a SID: the conversion refuses what it points to.
        {"ConvertSidToStringSidW",
         [&] {
             HANDLE token = nullptr;
             OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
             auto text = token_sid_text(token, 6);
             CloseHandle(token);
             return error_of(text);
         },
         "ConvertSidToStringSidW", "(0x8007####)"},
        {"OpenProcess", [] { return error_of(process_token_info(0xFFFFFFF0)); },
         "OpenProcess 4294967280", "(0x80070057)"},
    };
    for (const Case& c : cases) {
        std::optional<Error> error = c.run();
        ASSERT_TRUE(error) << c.call;
        const Error* system = &*error;
        if (!c.context.empty()) {
            EXPECT_EQ(error->message(), c.context) << c.call;
            system = error->cause();
            ASSERT_NE(system, nullptr) << c.call;
        }
        // The system's message, a blank, the code; nothing under it.
        EXPECT_TRUE(message_then(system->message(), c.code)) << c.call << ": " << system->message();
        EXPECT_EQ(system->cause(), nullptr) << c.call;
    }
}

} // namespace
} // namespace qhr
