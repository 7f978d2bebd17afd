// The built program's helper mode under Wine, on two pipes made here as the
// service makes them. Wine has no desktop duplication: the helper ends at the
// capture, with its two end lines in the helper log.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/os_string.hpp"
#include "pipes_test_support.hpp"
#include "temp_dir.hpp"
#include "windows_pipes.hpp"

namespace qhr {
namespace {

// The program beside the tests' folder: build/windows/src.
std::filesystem::path host_program() {
    wchar_t path[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    return std::filesystem::path(path).parent_path().parent_path() / L"src" /
           L"quorssh-host-rdp.exe";
}

// The texts of the log's lines, without their time and process id.
std::vector<std::string> log_texts(const std::filesystem::path& log, DWORD pid) {
    std::ifstream in(log);
    std::vector<std::string> texts;
    std::string line;
    const std::string mark = fmt::format(" {} ", pid);
    while (std::getline(in, line)) {
        std::size_t at = line.find(' ');
        if (at != std::string::npos && line.compare(at, mark.size(), mark) == 0) {
            texts.push_back(line.substr(at + mark.size()));
        }
    }
    return texts;
}

TEST(HelperMode, EndsAtTheCaptureWithItsEndLines) {
    testing::TempDir temp;
    ConsoleUser me = test::own_console_user();
    ASSERT_FALSE(me.sid.empty());
    const std::string frames_name = unique_pipe_name("frames");
    const std::string input_name = unique_pipe_name("input");
    auto frames = create_pipe(frames_name, true, me.sid);
    ASSERT_TRUE(frames) << frames.error().alternate();
    auto input = create_pipe(input_name, false, me.sid);
    ASSERT_TRUE(input) << input.error().alternate();

    // The helper's temporary directory, and so its log, is this test's.
    const std::wstring dir = temp.path().native();
    ASSERT_TRUE(SetEnvironmentVariableW(L"TMP", dir.c_str()));
    ASSERT_TRUE(SetEnvironmentVariableW(L"TEMP", dir.c_str()));
    std::wstring command = os_string(fmt::format(
        "\"{}\" helper {} {}", display_text(host_program().native()), frames_name, input_name));
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    ASSERT_TRUE(CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                               nullptr, nullptr, &startup, &info))
        << GetLastError();
    OsHandle process(reinterpret_cast<OsHandle::Native>(info.hProcess));
    CloseHandle(info.hThread);

    auto taken_frames =
        accept_helper_client(std::move(*frames), info.dwProcessId, true, me.session);
    ASSERT_TRUE(taken_frames) << taken_frames.error().alternate();
    auto taken_input = accept_helper_client(std::move(*input), info.dwProcessId, true, me.session);
    ASSERT_TRUE(taken_input) << taken_input.error().alternate();
    // It says nothing on the frames pipe before it ends.
    std::uint8_t byte = 0;
    auto read = taken_frames->read(std::span(&byte, 1));
    ASSERT_TRUE(read) << read.error().alternate();
    EXPECT_EQ(*read, 0u);

    EXPECT_EQ(wait_exit_code(process), 1u);
    EXPECT_EQ(log_texts(temp.path() / "quorssh-host-rdp-helper.log", info.dwProcessId),
              (std::vector<std::string>{
                  "input: 0 taken by Windows, 0 refused (last error 0)",
                  "ended: the screen could not be captured (D3D11, DXGI): Not implemented "
                  "(0x80004001)"}));
}

} // namespace
} // namespace qhr
