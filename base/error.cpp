#include "base/error.hpp"

namespace qhr {

Error Error::os(int code) { return Error(fmt::format("{} (os error {})", os_error_message(code), code)); }

Error Error::from(const std::error_code& code) {
    std::string text = code.message();
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.')) {
        text.pop_back();
    }
    return Error(fmt::format("{} (os error {})", text, code.value()));
}

Error Error::status(std::uint32_t code) {
    std::string text = status_message(code);
    if (text.empty()) {
        return Error(fmt::format("0x{:08X}", code));
    }
    return Error(fmt::format("{} (0x{:08X})", text, code));
}

std::vector<std::string_view> Error::chain() const {
    std::vector<std::string_view> out;
    for (const Error* e = this; e != nullptr; e = e->cause()) {
        out.push_back(e->message());
    }
    return out;
}

std::string Error::alternate() const {
    std::string out;
    for (const Error* e = this; e != nullptr; e = e->cause()) {
        if (e != this) {
            out += ": ";
        }
        out += e->message();
    }
    return out;
}

namespace {

// Appends text, continuing each further line under the first one's indent.
void append_indented(std::string& out, std::string_view text, std::string_view indent) {
    std::size_t start = 0;
    while (true) {
        std::size_t end = text.find('\n', start);
        out.append(text.substr(start, end == std::string_view::npos ? end : end - start));
        out += '\n';
        if (end == std::string_view::npos) {
            return;
        }
        start = end + 1;
        out.append(indent);
    }
}

} // namespace

std::string Error::report() const {
    std::string out = "Error: ";
    append_indented(out, message_, "");
    std::vector<std::string_view> causes = chain();
    causes.erase(causes.begin());
    if (causes.empty()) {
        return out;
    }
    out += "\nCaused by:\n";
    if (causes.size() == 1) {
        out += "    ";
        append_indented(out, causes.front(), "    ");
        return out;
    }
    for (std::size_t i = 0; i < causes.size(); ++i) {
        out += fmt::format("{:>5}: ", i);
        append_indented(out, causes[i], "       ");
    }
    return out;
}

} // namespace qhr
