// The console user's token and the helper's token rights, as far as Wine
// lets them go: Wine refuses UI access to everybody, as Windows does to all
// but SYSTEM.
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "windows_pipes.hpp"

namespace qhr {
namespace {

using ::testing::EndsWith;

TEST(ConsoleUser, StopsAtUiAccess) {
    EXPECT_NE(console_session_id(), NO_CONSOLE_SESSION);
    auto user = console_user_token();
    ASSERT_FALSE(user);
    EXPECT_EQ(user.error().message(), "SetTokenInformation (TokenUIAccess; only SYSTEM may)");
    ASSERT_NE(user.error().cause(), nullptr);
    EXPECT_THAT(user.error().cause()->message(), EndsWith("(0x80070001)"));
}

TEST(ConsoleUser, TokenUserSid) {
    HANDLE raw = nullptr;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw));
    OsHandle token(reinterpret_cast<OsHandle::Native>(raw));
    auto sid = token_user_sid(token);
    ASSERT_TRUE(sid) << sid.error().alternate();
    EXPECT_TRUE(sid->starts_with("S-1-5-21-")) << *sid;
    EXPECT_TRUE(is_account_sid(*sid));

    OsHandle not_a_token(
        reinterpret_cast<OsHandle::Native>(CreateEventW(nullptr, TRUE, TRUE, nullptr)));
    auto none = token_user_sid(not_a_token);
    ASSERT_FALSE(none);
    // Wine reports a size even for a handle that is no token; the query
    // itself then fails.
    EXPECT_THAT(none.error().message(), ::testing::StartsWith("GetTokenInformation ("));
}

TEST(ConsoleUser, OwnUiAccessIsNotReadableUnderWine) {
    auto access = own_ui_access();
    ASSERT_FALSE(access);
    EXPECT_EQ(access.error().message(), "GetTokenInformation (TokenUIAccess)");
}

TEST(HelperProcess, UnreadableExitCode) {
    // Signalled, so the wait returns, but not a process.
    HANDLE event = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    ASSERT_NE(event, nullptr);
    OsHandle handle(reinterpret_cast<OsHandle::Native>(event));
    EXPECT_EQ(wait_exit_code(handle), UNREADABLE_EXIT_CODE);
}

} // namespace
} // namespace qhr
