// Service mode: a helper in the console user's session captures and injects;
// this process serves what it sends to viewers and publishes each secret.
#include <memory>
#include <optional>
#include <thread>

#include <asio/thread_pool.hpp>

#include "credential.hpp"
#include "frames.hpp"
#include "main.hpp"
#include "modes.hpp"
#include "question.hpp"
#include "runtime.hpp"
#include "server.hpp"
#include "windows_pipes.hpp"

namespace qhr {

namespace {

// Questions are asked one at a time; a second thread lets the next sign-in's
// question wait its turn while a dropped one is still on the screen.
constexpr std::size_t BLOCKING_THREADS = 2;

void service_line(std::string_view text) {
    write_stderr(fmt::format("quorssh-host-rdp: {}\n", text));
}

// A watcher that wakes while the mode has already returned leaves the exit,
// and its code, to the entry.
[[noreturn]] void end_at_once(std::uint32_t code, std::string_view line) {
    if (process_ending()) {
        sleep_forever();
    }
    service_line(line);
    end_process_now(code);
}

struct MadePipes {
    std::string frames_name;
    std::string input_name;
    Pipe frames;
    Pipe input;
    std::optional<std::pair<std::string, Pipe>> ask;
    std::optional<std::pair<std::string, Pipe>> answer;
};

// The helper's pipes, each for the console user's account alone, in the
// order frames, input and, when attended, ask, answer. What was made before
// a failure closes with it.
Result<MadePipes> make_helper_pipes(bool attended, std::string_view sid) {
    MadePipes made;
    made.frames_name = unique_pipe_name("frames");
    made.input_name = unique_pipe_name("input");
    made.frames = QHR_TRY(create_pipe(made.frames_name, true, sid));
    made.input = QHR_TRY(create_pipe(made.input_name, false, sid));
    if (attended) {
        std::string ask_name = unique_pipe_name("ask");
        std::string answer_name = unique_pipe_name("answer");
        Pipe ask = QHR_TRY(create_pipe(ask_name, false, sid));
        made.ask.emplace(std::move(ask_name), std::move(ask));
        Pipe answer = QHR_TRY(create_pipe(answer_name, true, sid));
        made.answer.emplace(std::move(answer_name), std::move(answer));
    }
    return made;
}

} // namespace

void watch_helper_exit(OsHandle process) {
    std::uint32_t code = wait_exit_code(process);
    end_at_once(EXIT_HELPER_ENDED,
                fmt::format("the helper ended (exit code {}): ending with it", code));
}

void watch_console_session(std::uint32_t helper_session) {
    for (;;) {
        std::this_thread::sleep_for(CONSOLE_POLL_INTERVAL);
        std::uint32_t now = console_session_id();
        if (now != helper_session) {
            service_line(
                fmt::format("the console is session {}'s now, not the helper's ({}): ending", now,
                            helper_session));
            end_process_now(EXIT_CONSOLE_CHANGED);
        }
    }
}

Result<HelperProcess> start_helper(bool attended, const std::optional<std::string>& class_id) {
    ConsoleUser user = QHR_TRY(console_user_token());
    MadePipes pipes = QHR_TRY(make_helper_pipes(attended, user.sid));
    std::string program = QHR_TRY(own_program_path());

    std::string arguments = fmt::format("helper {} {}", pipes.frames_name, pipes.input_name);
    if (attended) {
        arguments += fmt::format(" {} {}", pipes.ask->first, pipes.answer->first);
    }
    if (class_id) {
        if (!is_class_id(*class_id)) {
            return failf("not a class id: {}", *class_id);
        }
        arguments += fmt::format(" com:{}", *class_id);
    }
    StartedProcess helper = QHR_TRY(create_helper_process(user, program, arguments));
    service_line(
        fmt::format("the helper is process {} in session {}", helper.process_id, user.session));

    // Before any pipe is waited for: a helper that goes, or a console that
    // changes, meanwhile ends the service too.
    spawn_detached(
        [process = std::move(helper.handle)]() mutable { watch_helper_exit(std::move(process)); });
    spawn_detached([session = user.session] { watch_console_session(session); });

    // From here a failure closes pipes that the helper may hold, and it ends:
    // the start-up's error is what the process ends with.
    auto take = [&](Pipe pipe) {
        return ending_on_error(
            accept_helper_client(std::move(pipe), helper.process_id, true, user.session));
    };
    Pipe frames = QHR_TRY(take(std::move(pipes.frames)));
    Pipe input = QHR_TRY(take(std::move(pipes.input)));
    service_line("both pipes taken from the helper");
    std::optional<QuestionPipes> question_pipes;
    if (attended) {
        Pipe ask = QHR_TRY(take(std::move(pipes.ask->second)));
        Pipe answer = QHR_TRY(take(std::move(pipes.answer->second)));
        service_line("attended: the question's pipes taken from the helper");
        question_pipes = QuestionPipes{std::make_unique<Pipe>(std::move(ask)),
                                       std::make_unique<Pipe>(std::move(answer))};
    }
    FramesLink link =
        QHR_TRY(ending_on_error(wait_for_hello(std::make_unique<Pipe>(std::move(frames)))));
    return HelperProcess{InputWriter{std::make_unique<Pipe>(std::move(input))}, std::move(link),
                         std::move(question_pipes)};
}

Error run_service(std::uint16_t port, const std::optional<std::filesystem::path>& credential_file,
                  std::optional<std::uint16_t> attended_seconds) {
    Result<HelperProcess> helper = start_helper(attended_seconds.has_value(), std::nullopt);
    if (!helper) {
        return std::move(helper.error());
    }
    std::uint16_t width = helper->frames.width;
    std::uint16_t height = helper->frames.height;

    Result<TlsConfig> tls = make_tls_config();
    if (!tls) {
        return ending_with(std::move(tls.error()));
    }
    Result<std::shared_ptr<Question>> question =
        set_up_question(attended_seconds, std::move(helper->question_pipes));
    if (!question) {
        return ending_with(std::move(question.error()));
    }

    // The listener belongs to the runtime from the start; its workers come
    // once the lines are out.
    Runtime runtime;
    Result<ServiceListener> bound =
        bind_listener(runtime.executor(), port,
                      CredentialFileConfig{tls->fingerprint, credential_file, attended_seconds});
    if (!bound) {
        return ending_with(std::move(bound.error()));
    }
    std::shared_ptr<ServiceSignIn> sign_in = bound->sign_in;

    auto display = std::make_unique<HelperDisplay>(std::move(helper->frames));
    auto input = std::make_unique<LinkInput>(std::move(helper->input), width, height);
    // The person's answer is waited for on threads of their own, never on the
    // connection's.
    std::optional<asio::thread_pool> blocking;
    std::shared_ptr<rdp::CredentialCheck> check = sign_in;
    if (*question) {
        try {
            blocking.emplace(BLOCKING_THREADS);
        } catch (const std::system_error& e) {
            thread_not_started(e);
        }
        check = std::make_shared<AttendedCheck>(sign_in, *question, blocking->get_executor());
    }
    std::unique_ptr<rdp::Server> server =
        build_server(port, *tls, check, std::move(display), std::move(input));

    write_stderr(fmt::format("quorssh-host-rdp: serving the helper's {}x{} on 127.0.0.1:{}{}, "
                             "certificate SHA-256 {}\n",
                             width, height, port, attended_seconds ? ", attended" : "",
                             tls->fingerprint));
    return ending_with(serve_on_runtime(runtime, *question, service_peer_check,
                                        std::move(bound->listener), *server,
                                        sign_in->accepted_sign_ins));
}

} // namespace qhr
