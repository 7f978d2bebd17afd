// The Windows command line: the system's split, and its failure, which is an
// error of its own and never an empty command line (that would be direct mode).
#include <windows.h>

#include <shellapi.h>

#include <gtest/gtest.h>

#include "main.hpp"

namespace qhr {
namespace {

wchar_t** failing_split(const wchar_t*, int* count) {
    *count = 0;
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
}

TEST(WindowsCommandLine, TheSystemsSplitAfterTheProgramsName) {
    auto words = command_line_words(LR"("C:\a b\p.exe" service "x y" a\"b "")", CommandLineToArgvW);
    ASSERT_TRUE(words) << words.error().alternate();
    EXPECT_EQ(*words, (std::vector<OsString>{L"service", L"x y", L"a\"b", L""}));
}

TEST(WindowsCommandLine, AFailedSplitIsAnErrorAndNoModeRuns) {
    bool ran = false;
    Modes modes;
    modes.direct = [&](std::uint16_t) {
        ran = true;
        return Error("direct mode ran");
    };
    Result<void> result =
        run_main(modes, [] { return command_line_words(L"p.exe 5000", failing_split); });
    EXPECT_FALSE(ran);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "CommandLineToArgvW");
    ASSERT_NE(result.error().cause(), nullptr);
    EXPECT_TRUE(result.error().cause()->message().ends_with("(0x80070008)"))
        << result.error().cause()->message();
}

} // namespace
} // namespace qhr
