// A small program the pipe tests start as the "helper": it opens a pipe end,
// writes or reads, or reports its environment, and ends with a known code.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/os_string.hpp"
#include "windows_pipes.hpp"

namespace {

int write_end(const std::string& path, const std::string& text) {
    auto pipe = qhr::open_pipe_end(path, true);
    if (!pipe) {
        return 2;
    }
    std::span<const std::uint8_t> rest(reinterpret_cast<const std::uint8_t*>(text.data()),
                                       text.size());
    while (!rest.empty()) {
        auto n = pipe->write(rest);
        if (!n) {
            return 4;
        }
        rest = rest.subspan(*n);
    }
    return 0;
}

int read_end(const std::string& path, const std::string& expected) {
    auto pipe = qhr::open_pipe_end(path, false);
    if (!pipe) {
        return 2;
    }
    std::string got;
    std::uint8_t buffer[256];
    while (true) {
        auto n = pipe->read(buffer);
        if (!n) {
            return 5;
        }
        if (*n == 0) {
            break;
        }
        got.append(reinterpret_cast<const char*>(buffer), *n);
    }
    return got == expected ? 0 : 3;
}

} // namespace

int main() {
    std::vector<qhr::OsString> words =
        qhr::command_line_words().value_or(std::vector<qhr::OsString>{});
    if (words.size() < 2) {
        return 100;
    }
    std::string mode = qhr::display_text(words[0]);
    std::string target = qhr::display_text(words[1]);
    std::string extra = words.size() > 2 ? qhr::display_text(words[2]) : "";
    if (mode == "write") {
        return write_end(target, extra);
    }
    if (mode == "read") {
        return read_end(target, extra);
    }
    if (mode == "env") {
        std::ofstream out(std::filesystem::path(words[1]), std::ios::binary);
        for (const qhr::EnvPair& pair : qhr::service_environment()) {
            out << pair.name << '=' << pair.value << '\n';
        }
        return out ? std::stoi(extra) : 101;
    }
    if (mode == "status") {
        std::ifstream in("/proc/self/status", std::ios::binary);
        std::ofstream out(std::filesystem::path(words[1]), std::ios::binary);
        out << in.rdbuf();
        return out ? 0 : 101;
    }
    return 100;
}
