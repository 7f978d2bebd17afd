#include "windows_pipes.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace qhr {
namespace {

TEST(ClassId, TextForm) {
    struct Case {
        std::string text;
        bool ok;
    };
    const Case cases[] = {
        {"00000000-0000-0000-C000-000000000046", true},
        {"01234567-89ab-CDEF-0123-456789abcdef", true},
        {"{00000000-0000-0000-C000-000000000046}", false},
        {"00000000-0000-0000-C000-00000000004", false},
        {"00000000-0000-0000-C000-0000000000460", false},
        {"0000000-00000-0000-C000-000000000046", false},
        {"00000000-0000-0000-C000-00000000004g", false},
        {"00000000-0000-0000-C000_000000000046", false},
        {"", false},
        {"not-a-guid", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_class_id(c.text), c.ok) << c.text;
    }
}

TEST(ClassId, ProbeRefusesText) {
    auto r = probe_com_class("not-a-guid");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "not a class id: not-a-guid");
}

TEST(DllSearch, Hardens) {
    EXPECT_TRUE(harden_dll_search());
}

} // namespace
} // namespace qhr

namespace qhr {
namespace {

using ::testing::ElementsAre;
using namespace std::string_literals;

// 32 lower-case hex digits (the Windows build's GoogleTest has only simple
// regular expressions).
bool is_hex32(const std::string& text) {
    return text.size() == 32 && std::ranges::all_of(text, [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

std::vector<std::string> names_of(const EnvPairs& pairs) {
    std::vector<std::string> names;
    for (const EnvPair& pair : pairs) {
        names.push_back(pair.name);
    }
    return names;
}

TEST(Environment, NameKeyOrder) {
    // Only a-z fold; '_' (0x5F) sorts after 'Z' but before 'a' would have.
    const std::pair<std::string, std::string> before[] = {
        {"PATH", "path_"}, {"Path", "PATHEXT"}, {"A", "b"},
        {"TEMP", "TMP"},   {"ZZ", "_A"},        {"", "A"},
    };
    for (const auto& [a, b] : before) {
        EXPECT_LT(env_name_key(a), env_name_key(b)) << a << " < " << b;
    }
    EXPECT_EQ(env_name_key("windir"), env_name_key("WINDIR"));
    EXPECT_EQ(env_name_key("\xC3\xA4x"), "\xC3\xA4X"); // bytes past ASCII unchanged
}

TEST(Environment, FullHelperEnvironmentIsSorted) {
    EnvPairs service = {{"SYSTEMROOT", "C:\\Windows"},
                        {"windir", "C:\\Windows"},
                        {"SystemDrive", "C:"},
                        {"ProgramData", "C:\\ProgramData"},
                        {"COMPUTERNAME", "HOST"},
                        {"PATH", "C:\\evil"},
                        {"Secret", "x"}};
    EnvPairs user = {{"userprofile", "C:\\Users\\u"},
                     {"LOCALAPPDATA", "L"},
                     {"APPDATA", "R"},
                     {"TEMP", "T"},
                     {"TMP", "T2"},
                     {"USERNAME", "u"},
                     {"USERDOMAIN", "D"},
                     {"HOMEDRIVE", "C:"},
                     {"HOMEPATH", "\\Users\\u"},
                     {"Path", "C:\\user\\bin"},
                     {"SystemRoot", "C:\\other"}};
    EnvPairs env = helper_environment(service, user);
    EXPECT_THAT(names_of(env),
                ElementsAre("APPDATA", "COMPUTERNAME", "HOMEDRIVE", "HOMEPATH", "LOCALAPPDATA",
                            "PATH", "ProgramData", "SystemDrive", "SystemRoot", "TEMP", "TMP",
                            "USERDOMAIN", "USERNAME", "USERPROFILE", "windir"));
    // Names as the lists spell them, values as found; PATH only the system's.
    EXPECT_EQ(*find_env(env, "SystemRoot"), "C:\\Windows");
    EXPECT_EQ(*find_env(env, "USERPROFILE"), "C:\\Users\\u");
    EXPECT_EQ(*find_env(env, "PATH"), "C:\\Windows\\System32");
}

TEST(Environment, MissingVariablesAreLeftOut) {
    EnvPairs service = {{"windir", "C:\\Windows"}, {"=C:", "C:\\dir"}};
    EnvPairs user = {{"TEMP", "T"}, {"=C:", "C:\\dir"}, {"HOMEDRIVEX", "no"}};
    // No SystemRoot gives no PATH; no HOMEDRIVE gives none; "=C:" is never taken.
    EXPECT_EQ(helper_environment(service, user),
              (EnvPairs{{"TEMP", "T"}, {"windir", "C:\\Windows"}}));
    EXPECT_TRUE(helper_environment({}, {}).empty());
}

TEST(Environment, FindEnv) {
    EnvPairs pairs = {{"TEMP", std::string("a\0b", 3)}, {"temp", "second"}, {"TEMPX", "long"}};
    EXPECT_EQ(find_env(pairs, "Temp"), "second"); // a value with NUL is passed over
    EXPECT_EQ(find_env(pairs, "TEM"), std::nullopt);
    EXPECT_EQ(find_env({{"\xC3\xA4", "v"}}, "\xC3\x84"), std::nullopt); // no folding past ASCII
}

TEST(Environment, BlockStrings) {
    std::u16string block = u"=C:=C:\\dir\0A=1=2\0noequals\0B=\0=\0\xD800x=y\0\0C=after\0\0"s;
    EnvPairs pairs = env_pairs_of_block(block);
    EXPECT_EQ(pairs,
              (EnvPairs{{"=C:", "C:\\dir"}, {"A", "1=2"}, {"B", ""}, {"\xEF\xBF\xBDx", "y"}}));
}

TEST(Environment, BlockEncoding) {
    EXPECT_EQ(environment_block({}), std::u16string(2, u'\0'));
    EXPECT_EQ(environment_block({{"A", "1"}, {"B", "\xF0\x9F\x98\x80"}}),
              u"A=1\0B=\xD83D\xDE00\0\0"s);
    EXPECT_EQ(environment_block({{"A", "\xFF"}}), u"A=\xFFFD\0\0"s);
}

TEST(PipeName, Shape) {
    std::string prefix = pipe_name_prefix();
#ifdef _WIN32
    EXPECT_EQ(prefix, "\\\\.\\pipe\\quorssh-host-rdp-");
#else
    EXPECT_TRUE(prefix.ends_with("/quorssh-host-rdp-")) << prefix;
#endif
    std::string a = unique_pipe_name("frames");
    std::string b = unique_pipe_name("frames");
    ASSERT_TRUE(a.starts_with(prefix + "frames-")) << a;
    std::string hex_a = a.substr(prefix.size() + 7);
    std::string hex_b = b.substr(prefix.size() + 7);
    EXPECT_TRUE(is_hex32(hex_a)) << a;
    EXPECT_TRUE(is_hex32(hex_b)) << b;
    // Each hasher has a key of its own: both halves differ even within one
    // tick of the clock.
    EXPECT_NE(hex_a.substr(0, 16), hex_b.substr(0, 16));
    EXPECT_NE(hex_a.substr(16), hex_b.substr(16));
    EXPECT_TRUE(unique_pipe_name("any word").starts_with(prefix + "any word-"));
}

#ifndef _WIN32
TEST(PipeName, LinuxDirectory) {
    ::setenv("TMPDIR", "/run/x", 1);
    EXPECT_EQ(pipe_name_prefix(), "/run/x/quorssh-host-rdp-");
    ::setenv("TMPDIR", "", 1);
    EXPECT_EQ(pipe_name_prefix(), "/tmp/quorssh-host-rdp-");
    ::unsetenv("TMPDIR");
    EXPECT_EQ(pipe_name_prefix(), "/tmp/quorssh-host-rdp-");
}
#endif

TEST(PipeName, SipHash13) {
    // Reference values of SipHash-1-3 (8-byte output) for the key 00..0f.
    const std::uint64_t k0 = 0x0706050403020100, k1 = 0x0f0e0d0c0b0a0908;
    std::vector<std::uint8_t> message(20);
    for (std::size_t i = 0; i < message.size(); ++i) {
        message[i] = static_cast<std::uint8_t>(i);
    }
    EXPECT_EQ(sip_hash_1_3(0, 0, {}), 0xd1fba762150c532cu);
    EXPECT_EQ(sip_hash_1_3(k0, k1, {}), 0xabac0158050fc4dcu);
    EXPECT_EQ(sip_hash_1_3(k0, k1, message), 0xc0dc2f46a6cce040u);
    EXPECT_EQ(sip_hash_1_3(k0, k1, std::span(message).first(15)), 0xd320d86d2a519956u);
}

TEST(PipeAccess, AccountSidCheck) {
    const std::pair<std::string, bool> cases[] = {
        {"S-1-5-18", true},
        {"S-1-5-21-0-0-0-1000", true},
        {"S-1-", true}, // passes here; the descriptor's conversion decides
        {"S-1", false},
        {"", false},
        {"s-1-5-18", false},
        {"S-1-5-18 ", false},
        {"S-1-5-\xD9\xA1", false}, // a digit outside ASCII
        {"S-2-5-18", false},
        // Text that would end the entry and grant everyone access.
        {"S-1-5-18)(A;;GA;;;WD", false},
        {std::string("S-1-5-18\0)", 11), false},
    };
    for (const auto& [sid, ok] : cases) {
        EXPECT_EQ(is_account_sid(sid), ok) << sid;
    }
    auto made = create_pipe(unique_pipe_name("frames"), true, "S-1-5-18)(A;;GA;;;WD");
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().alternate(), "not an account's SID: S-1-5-18)(A;;GA;;;WD");
    // A text of the right characters that names no account: the access
    // list cannot be made.
    auto no_account = create_pipe(unique_pipe_name("frames"), true, "S-1-");
    ASSERT_FALSE(no_account);
    EXPECT_EQ(no_account.error().message(), "the pipe's security descriptor");
}

TEST(PipeAccess, HelperClientDecision) {
    struct Case {
        std::uint32_t client_pid;
        std::optional<std::uint32_t> client_session;
        std::optional<std::string> refusal;
    };
    const Case cases[] = {
        {40, std::nullopt, std::nullopt},
        {40, 2, std::nullopt},
        {41, std::nullopt, "the pipe was opened by process 41, not the helper (40): refused"},
        {41, 3, "the pipe was opened by process 41, not the helper (40): refused"},
        {40, 3, "the pipe was opened from session 3, not the helper's (2): refused"},
        {40, 0, "the pipe was opened from session 0, not the helper's (2): refused"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(helper_client_refusal(c.client_pid, 40, c.client_session, 2), c.refusal)
            << c.client_pid;
    }
}

} // namespace
} // namespace qhr
