#include "main.hpp"

#include <gtest/gtest.h>

namespace qhr {
namespace {

// What a recording mode saw, as one line of text.
struct Recorder {
    std::string call;

    Modes modes() {
        auto words_text = [](std::span<const OsString> words) {
            std::string out;
            for (const OsString& w : words) {
                out += " [" + display_text(w) + "]";
            }
            return out;
        };
        Modes m;
        m.direct = [this](std::uint16_t port) {
            call = fmt::format("direct {}", port);
            return Error("recorded");
        };
        m.service = [this](std::uint16_t port, const std::optional<std::filesystem::path>& file,
                           std::optional<std::uint16_t> seconds) {
            call = fmt::format("service {} {} {}", port, file ? display_text(file->native()) : "-",
                               seconds ? std::to_string(*seconds) : "-");
            return Error("recorded");
        };
        m.helper = [this, words_text](std::span<const OsString> w) {
            call = "helper" + words_text(w);
            return Error("recorded");
        };
        m.supervise = [this, words_text](std::span<const OsString> w) {
            call = "supervise" + words_text(w);
            return Error("recorded");
        };
        m.windows_service = [this, words_text](std::span<const OsString> w) -> Result<void> {
            call = "winservice" + words_text(w);
            return {};
        };
        m.probe = [this](std::uint16_t x, std::uint16_t y,
                         const std::optional<OsString>& id) -> Result<void> {
            call = fmt::format("probe {} {} {}", x, y, id ? display_text(*id) : "-");
            return {};
        };
        return m;
    }
};

struct Case {
    std::vector<const char*> words;
    // The recorded call, or "" when the command line itself fails.
    std::string call;
    // The error text, or "" when the mode was called.
    std::string error;
};

TEST(CommandLine, ModesAndWords) {
    const Case cases[] = {
        {{}, "direct 3390", ""},
        {{"5000", "x", "y"}, "direct 5000", ""},
        {{"+3390"}, "direct 3390", ""},
        {{"00080"}, "direct 80", ""},
        {{"65535"}, "direct 65535", ""},
        {{"-1"}, "", "invalid digit found in string"},
        {{"65536"}, "", "number too large to fit in target type"},
        {{"99999999999999999999"}, "", "number too large to fit in target type"},
        {{" 3390"}, "", "invalid digit found in string"},
        {{"3390 "}, "", "invalid digit found in string"},
        {{""}, "", "cannot parse integer from empty string"},
        {{"+"}, "", "invalid digit found in string"},
        {{"-"}, "", "invalid digit found in string"},
        {{"Probe"}, "", "invalid digit found in string"},
        {{"probe"}, "probe 123 234 -", ""},
        {{"probe", "10"}, "probe 123 234 -", ""},
        {{"probe", "10", "20"}, "probe 10 20 -", ""},
        {{"probe", "10", "20", "00000000-0000-0000-C000-000000000046", "more"},
         "probe 10 20 00000000-0000-0000-C000-000000000046",
         ""},
        {{"probe", "x", "y"}, "", "invalid digit found in string"},
        {{"probe", "1", "70000"}, "", "number too large to fit in target type"},
        {{"helper"}, "", "quorssh-host-rdp helper <frames pipe> <input pipe>"},
        {{"helper", "a"}, "", "quorssh-host-rdp helper <frames pipe> <input pipe>"},
        {{"helper", "a", "b", "attended"}, "helper [a] [b] [attended]", ""},
        {{"service"}, "service 3390 - -", ""},
        {{"service", "4000"}, "service 4000 - -", ""},
        {{"service", "4000", "cred.json"}, "service 4000 cred.json -", ""},
        {{"service", "1", "f", "Attended"},
         "",
         "quorssh-host-rdp service [port] [file] [attended [seconds]]: not Attended"},
        {{"service", "bad", "f", "Attended"},
         "",
         "quorssh-host-rdp service [port] [file] [attended [seconds]]: not Attended"},
        {{"service", "1", "f", "attended"}, "service 1 f 60", ""},
        {{"service", "1", "f", "attended", "0"}, "service 1 f 0", ""},
        {{"service", "1", "f", "attended", "30", "extra"}, "service 1 f 30", ""},
        {{"service", "bad", "f", "attended", "x"}, "", "invalid digit found in string"},
        {{"service", "bad", "f", "attended", "70000"},
         "",
         "number too large to fit in target type"},
        {{"service", "bad"}, "", "invalid digit found in string"},
        {{"supervise"}, "supervise", ""},
        {{"supervise", "service", "1", "f"}, "supervise [service] [1] [f]", ""},
        {{"winservice", "service", "", "x y"}, "winservice [service] [] [x y]", ""},
    };
    for (const Case& c : cases) {
        std::vector<OsString> words;
        std::string shown;
        for (const char* w : c.words) {
            words.push_back(os_string(w));
            shown += std::string(" '") + w + "'";
        }
        Recorder rec;
        Result<void> result = dispatch(words, rec.modes());
        EXPECT_EQ(rec.call, c.call) << "words:" << shown;
        if (c.error.empty()) {
            // A recording mode's own error comes back unchanged, without context.
            if (!result) {
                EXPECT_EQ(result.error().alternate(), "recorded") << "words:" << shown;
            }
        } else {
            ASSERT_FALSE(result) << "words:" << shown;
            EXPECT_EQ(result.error().message(), c.error) << "words:" << shown;
            EXPECT_EQ(result.error().cause(), nullptr) << "words:" << shown;
        }
    }
}

// Words that cannot be taken end the program with that error; no mode runs,
// least of all direct mode on the default port.
TEST(CommandLine, UnreadableWordsAreAnErrorNotDirectMode) {
    Recorder rec;
    Result<void> result = run_main(rec.modes(), []() -> Result<std::vector<OsString>> {
        return fail(Error("the words", Error("no memory")));
    });
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().alternate(), "the words: no memory");
    EXPECT_EQ(rec.call, "");
}

TEST(CommandLine, WordsThatAreNotTextNeverCrash) {
#ifdef _WIN32
    std::vector<OsString> bad = {OsString(1, wchar_t(0xD800)), OsString(L"\xDFFF"
                                                                        L"1")};
#else
    std::vector<OsString> bad = {OsString("\xff\xfe"), OsString("\xc0\x80"),
                                 OsString("1\x00"
                                          "2",
                                          3)};
#endif
    for (const OsString& w : bad) {
        Recorder rec;
        std::vector<OsString> words = {os_string("service"), os_string("1"), os_string("f"), w};
        Result<void> result = dispatch(words, rec.modes());
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().message().starts_with(
            "quorssh-host-rdp service [port] [file] [attended [seconds]]: not "));
        std::vector<OsString> as_port = {w};
        EXPECT_FALSE(dispatch(as_port, rec.modes()));
    }
    // Paths are handed on as the system's own strings, untouched.
    Recorder rec;
    std::vector<OsString> words = {os_string("helper"), bad[0], bad[1]};
    (void)dispatch(words, rec.modes());
    EXPECT_TRUE(rec.call.starts_with("helper ["));
}

} // namespace
} // namespace qhr
