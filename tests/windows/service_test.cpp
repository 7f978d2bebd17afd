// The control handler's results, which Wine's service control manager ignores,
// and the child's words through the command line and Windows' own parsing.
#include <windows.h>

#include <shellapi.h>

#include <gtest/gtest.h>

#include "windows_service.hpp"

namespace qhr {
namespace {

TEST(ServiceControlHandler, Results) {
    struct Case {
        unsigned long control;
        unsigned long result;
    };
    // Outside the dispatcher no status handle is held, so nothing is reported.
    ASSERT_EQ(SERVICE_STATUS_HANDLE.load(), 0u);
    for (Case c : {Case{SERVICE_CONTROL_INTERROGATE, NO_ERROR},
                   Case{SERVICE_CONTROL_PAUSE, ERROR_CALL_NOT_IMPLEMENTED},
                   Case{SERVICE_CONTROL_CONTINUE, ERROR_CALL_NOT_IMPLEMENTED},
                   Case{SERVICE_CONTROL_PARAMCHANGE, ERROR_CALL_NOT_IMPLEMENTED},
                   Case{SERVICE_CONTROL_SESSIONCHANGE, ERROR_CALL_NOT_IMPLEMENTED},
                   Case{200, ERROR_CALL_NOT_IMPLEMENTED}}) {
        EXPECT_EQ(service_control_handler(c.control, 0, nullptr, nullptr), c.result) << c.control;
    }
    EXPECT_FALSE(SERVICE_STOP_REQUESTED.load());
    EXPECT_EQ(service_control_handler(SERVICE_CONTROL_SHUTDOWN, 0, nullptr, nullptr), NO_ERROR);
    EXPECT_TRUE(SERVICE_STOP_REQUESTED.load());
    // A later stop finds the request made and keeps it.
    EXPECT_EQ(service_control_handler(SERVICE_CONTROL_STOP, 0, nullptr, nullptr), NO_ERROR);
    EXPECT_TRUE(SERVICE_STOP_REQUESTED.load());
}

std::vector<std::wstring> parsed(const std::wstring& line) {
    int count = 0;
    wchar_t** argv = CommandLineToArgvW(line.c_str(), &count);
    std::vector<std::wstring> words;
    if (argv == nullptr) {
        return words;
    }
    words.assign(argv, argv + count);
    LocalFree(argv);
    return words;
}

TEST(ServiceChildCommandLine, WordsComeBackUnchanged) {
    const std::wstring program = L"C:\\Program Files\\quorssh host\\quorssh-host-rdp.exe";
    const std::vector<std::wstring> words = {
        L"3390",       L"C:\\some dir\\cred.json",
        L"",           L"attended",
        L"say \"hi\"", L"\"",
        L"a\\\"b",     L"a\\\\\"b",
        L"C:\\dir\\",  L"C:\\two words\\",
        L"back\\\\",   L"\\\\server\\share",
        L"tab\there",  L"ends with space ",
        L"\"\"",
    };
    std::wstring line = service_child_command_line(program, words);
    std::vector<std::wstring> expected{program, L"service"};
    expected.insert(expected.end(), words.begin(), words.end());
    EXPECT_EQ(parsed(line), expected);
    // Plain words stay as they are.
    EXPECT_EQ(quote_word(L"C:\\dir\\"), L"C:\\dir\\");
    EXPECT_EQ(quote_word(L"3390"), L"3390");
}

} // namespace
} // namespace qhr
