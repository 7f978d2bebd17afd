// A stand-in for the service child of the supervise loop. Its words:
//   service <notes file> exit <code> [words...]: notes its words after
//     "service" in the file, one line a run, and exits with the code;
//   service <notes file> fault [words...]: notes them and ends as a crash
//     does: by a signal on Linux, with an access violation's status on Windows.
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/os_string.hpp"

int main() {
    auto words = qhr::command_line_words();
    if (!words || words->size() < 3 || (*words)[0] != QHR_OS("service")) {
        return 100;
    }
    {
        std::ofstream notes(std::filesystem::path((*words)[1]), std::ios::app | std::ios::binary);
        for (std::size_t i = 2; i < words->size(); ++i) {
            notes << '[' << qhr::display_text((*words)[i]) << ']';
        }
        notes << '\n';
    }
    std::string action = qhr::display_text((*words)[2]);
    if (action == "exit" && words->size() >= 4) {
        return std::atoi(qhr::display_text((*words)[3]).c_str());
    }
    if (action == "fault") {
#ifdef _WIN32
        return static_cast<int>(0xC0000005u);
#else
        std::raise(SIGTERM);
#endif
    }
    return 101;
}
