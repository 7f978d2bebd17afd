// Helper mode: the process in the console user's session that captures the
// screen for the service and injects the viewer's input.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "link.hpp"
#include "modes.hpp"
#include "question.hpp"
#include "runtime.hpp"
#include "windows_capture.hpp"
#include "windows_input.hpp"
#include "windows_pipes.hpp"
#include "windows_secret_file.hpp"

namespace qhr {

void helper_log(std::string_view text) {
    std::error_code ec;
    std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
    if (ec) {
        return;
    }
    Result<LogFile> log = open_own_log(dir / "quorssh-host-rdp-helper.log");
    if (!log) {
        return;
    }
    auto since_1970 = std::chrono::system_clock::now().time_since_epoch();
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_1970).count();
    (void)log->write(
        fmt::format("{} {} {}\n", seconds > 0 ? seconds : 0, current_process_id(), text));
}

namespace {

constexpr std::string_view CLASS_WORD = "com:";

bool is_class_word(OsStringView word) {
    return word.size() >= CLASS_WORD.size() &&
           std::equal(CLASS_WORD.begin(), CLASS_WORD.end(), word.begin(),
                      [](char a, OsChar b) { return OsChar(a) == b; });
}

// The attended helper's question thread: it answers the service's questions
// until the ask pipe ends. The answer pipe closes with the last share of its
// writer, which the mark's stop action may hold.
void question_thread(Pipe answer, Pipe ask) {
    auto writer = std::make_shared<AnswerWriter>(std::make_unique<Pipe>(std::move(answer)));
    {
        StopMark mark(helper_log);
        Result<void> ended = answer_questions(ask, std::move(writer), mark);
        if (!ended) {
            helper_log(fmt::format("the question's link ended: {:#}", ended.error()));
        }
    }
    ask.close();
}

void input_thread(Pipe input, std::uint16_t width, std::uint16_t height) {
    // The helper goes on sending frames whatever ends this loop.
    (void)run_input_link(input, width, height);
}

// The names of the process's variables, in the system's order, sorted stably
// by their keys; never their values.
std::string environment_names() {
    EnvPairs pairs = service_environment();
    std::ranges::stable_sort(pairs, {}, [](const EnvPair& p) { return env_name_key(p.name); });
    std::string names;
    for (const EnvPair& pair : pairs) {
        if (!names.empty()) {
            names += ' ';
        }
        names += pair.name;
    }
    return names;
}

// The start-up from the pipes on; every way out of it ends here.
Error run_helper_loops(std::span<const OsString> words,
                       std::span<const OsStringView> question_words) {
    Result<Pipe> frames = open_pipe_end(display_text(words[0]), true);
    if (!frames) {
        return std::move(frames.error());
    }
    Result<Pipe> input = open_pipe_end(display_text(words[1]), false);
    if (!input) {
        return std::move(input.error());
    }
    if (!question_words.empty()) {
        Result<Pipe> ask = open_pipe_end(display_text(question_words[0]), false);
        if (!ask) {
            return std::move(ask.error());
        }
        Result<Pipe> answer = open_pipe_end(display_text(question_words[1]), true);
        if (!answer) {
            return std::move(answer.error());
        }
        spawn_detached([answer = std::move(*answer), ask = std::move(*ask)]() mutable {
            question_thread(std::move(answer), std::move(ask));
        });
    }

    Result<Capture> capture = open_capture();
    if (!capture) {
        return std::move(capture.error());
    }
    capture->set_log(helper_log);
    Result<bool> ui_access = own_ui_access();
    std::string ui_text =
        ui_access ? (*ui_access ? "true" : "false") : ui_access.error().alternate();
    helper_log(fmt::format("started: the screen is {}x{} at {},{}; UI access: {}", capture->width(),
                           capture->height(), capture->left(), capture->top(), ui_text));
    if (capture->left() != 0 || capture->top() != 0) {
        helper_log("the screen captured is not the primary one (which is at 0,0): the pointer is "
                   "put on the primary one");
    }
    helper_log(fmt::format("environment: {}", environment_names()));
    helper_log(fmt::format("PATH is {}", environment_variable("PATH").value_or("")));

    spawn_detached(
        [input = std::move(*input), width = capture->width(),
         height = capture->height()]() mutable { input_thread(std::move(input), width, height); });
    Error ended = send_frames(*capture, *frames);
    // The frames pipe closes first, then the capture goes with this frame.
    frames->close();
    return ended;
}

} // namespace

Error run_helper(std::span<const OsString> words) {
    std::vector<OsStringView> others;
    for (const OsString& word : words.subspan(2)) {
        if (!is_class_word(word)) {
            others.push_back(word);
            continue;
        }
        std::string class_id = display_text(OsStringView(word).substr(CLASS_WORD.size()));
        Result<std::string> probed = probe_com_class(class_id);
        helper_log(fmt::format("COM, asked for the class {}: {}", class_id,
                               probed ? *probed : probed.error().alternate()));
    }
    if (!others.empty() && others.size() != 2) {
        return Error(
            "quorssh-host-rdp helper <frames pipe> <input pipe> [<ask pipe> <answer pipe>]");
    }
    Error ended = run_helper_loops(words, others);
    InputCounters counters = input_counters();
    helper_log(fmt::format("input: {} taken by Windows, {} refused (last error {})", counters.taken,
                           counters.refused, counters.last_error));
    helper_log(fmt::format("ended: {:#}", ended));
    return ended;
}

} // namespace qhr
