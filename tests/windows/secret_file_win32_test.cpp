// The Windows side of private files: the access list's text, the token's SID
// texts, and the rename retry driven by a script (a held target cannot be made
// on demand here).
#include "windows_secret_file.hpp"

#include <windows.h>

#include <sddl.h>

#include <gtest/gtest.h>

#include <vector>

namespace qhr {
namespace {

TEST(PrivateFileWin32, AccessListTextConverts) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(
        PRIVATE_FILE_SDDL.data(), SDDL_REVISION_1, &descriptor, nullptr))
        << GetLastError();
    EXPECT_TRUE(IsValidSecurityDescriptor(descriptor));
    LocalFree(descriptor);
}

TEST(PrivateFileWin32, TokenUserAndOwnerAsSidText) {
    HANDLE token = nullptr;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    for (int token_class : {1, 4}) {
        auto text = token_sid_text(token, token_class);
        ASSERT_TRUE(text) << text.error().alternate();
        EXPECT_TRUE(text->starts_with("S-1-")) << *text;
    }
    CloseHandle(token);
}

// A scripted rename on a clock that moves only when the writer pauses.
struct ScriptedRename {
    explicit ScriptedRename(std::vector<int> script) : codes(std::move(script)) {}
    std::vector<int> codes; // the last one repeats
    std::size_t tries = 0;
    std::chrono::milliseconds clock{5000};
    std::vector<std::chrono::milliseconds> tried_at;

    RenameSteps steps() {
        return RenameSteps{
            .rename =
                [this] {
                    tried_at.push_back(clock);
                    return codes[std::min(tries++, codes.size() - 1)];
                },
            .now = [this] { return std::chrono::steady_clock::time_point(clock); },
            .sleep = [this](std::chrono::milliseconds pause) { clock += pause; },
        };
    }
};

TEST(PrivateFileWin32, RenameRetriedOnlyWhileTheTargetIsHeld) {
    const std::filesystem::path temporary = L"C:\\data\\cred.writing";
    const std::filesystem::path target = L"C:\\data\\cred.json";
    struct Case {
        std::vector<int> codes;
        bool ok;
        std::size_t tries;
    };
    const Case cases[] = {
        {{32, 5, 32, 0}, true, 4},
        {{0}, true, 1},
        // Not a reader holding the target: given up at once.
        {{2}, false, 1},
        {{183}, false, 1},
        {{32, 3}, false, 2},
    };
    for (const Case& c : cases) {
        ScriptedRename script(c.codes);
        auto result = rename_into_place(script.steps(), temporary, target);
        EXPECT_EQ(result.has_value(), c.ok) << c.codes.front();
        EXPECT_EQ(script.tries, c.tries) << c.codes.front();
        if (!result) {
            EXPECT_EQ(result.error().message(),
                      "C:\\data\\cred.writing taking the name C:\\data\\cred.json");
            ASSERT_NE(result.error().cause(), nullptr);
            EXPECT_TRUE(result.error().cause()->message().ends_with(
                fmt::format("(os error {})", c.codes[c.tries - 1])));
        }
    }
}

TEST(PrivateFileWin32, HeldTargetGivenUpTwoSecondsAfterTheClose) {
    for (int code : {5, 32}) {
        ScriptedRename script({code});
        auto result = rename_into_place(script.steps(), L"C:\\a.writing", L"C:\\a.json");
        ASSERT_FALSE(result);
        EXPECT_TRUE(
            result.error().cause()->message().ends_with(fmt::format("(os error {})", code)));
        // Tries at 0, 50, ..., 2000 ms after the call: the last one is at the
        // deadline and its failure is final.
        ASSERT_EQ(script.tried_at.size(), 41u);
        EXPECT_EQ(script.tried_at.front(), std::chrono::milliseconds(5000));
        EXPECT_EQ(script.tried_at.back(), std::chrono::milliseconds(7000));
    }
}

} // namespace
} // namespace qhr
