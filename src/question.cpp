#include "question.hpp"

#include <algorithm>

#include "base/thread.hpp"

namespace qhr {

namespace {

template <class... F> struct Overloaded : F... { using F::operator()...; };
template <class... F> Overloaded(F...) -> Overloaded<F...>;

void put_u32(std::uint8_t* out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        out[i] = static_cast<std::uint8_t>(v >> (8 * i));
    }
}

std::uint32_t get_u32(const std::uint8_t* in) {
    return std::uint32_t{in[0]} | (std::uint32_t{in[1]} << 8) | (std::uint32_t{in[2]} << 16) |
           (std::uint32_t{in[3]} << 24);
}

// Fills the buffer; false at an end before its first byte.
Result<bool> read_whole_message(ByteReader& pipe, std::span<std::uint8_t> buffer) {
    std::size_t got = QHR_TRY(read_exact(pipe, buffer));
    if (got == 0) {
        return false;
    }
    if (got < buffer.size()) {
        return fail("the question's link ended inside a message");
    }
    return true;
}

} // namespace

std::array<std::uint8_t, ASK_MESSAGE_SIZE> encode_ask_message(const AskMessage& message) {
    std::array<std::uint8_t, ASK_MESSAGE_SIZE> out{};
    std::visit(Overloaded{
                   [&](const Ask& m) {
                       out[0] = KIND_ASK;
                       put_u32(&out[1], m.id);
                       out[5] = static_cast<std::uint8_t>(m.seconds);
                       out[6] = static_cast<std::uint8_t>(m.seconds >> 8);
                   },
                   [&](const ViewerGone& m) {
                       out[0] = KIND_VIEWER_GONE;
                       put_u32(&out[1], m.id);
                   },
               },
               message);
    return out;
}

std::array<std::uint8_t, ANSWER_MESSAGE_SIZE> encode_answer_message(const AnswerMessage& message) {
    std::array<std::uint8_t, ANSWER_MESSAGE_SIZE> out{};
    std::visit(Overloaded{
                   [&](const Answer& m) {
                       out[0] = KIND_ANSWER;
                       put_u32(&out[1], m.id);
                       out[5] = m.yes ? 1 : 0;
                   },
                   [&](const Stop& m) {
                       out[0] = KIND_STOP;
                       put_u32(&out[1], m.id);
                   },
               },
               message);
    return out;
}

Result<std::optional<AnswerMessage>> read_answer(ByteReader& answer_pipe) {
    std::array<std::uint8_t, ANSWER_MESSAGE_SIZE> bytes{};
    if (!QHR_TRY(read_whole_message(answer_pipe, bytes))) {
        return std::nullopt;
    }
    // The id is taken as it comes: the question object checks it.
    const std::uint32_t id = get_u32(&bytes[1]);
    const std::uint8_t last = bytes[5];
    if (bytes[0] == KIND_ANSWER) {
        if (last > 1) {
            return failf("an answer that is neither Yes nor No ({:#04x})", last);
        }
        return Answer{id, last == 1};
    }
    if (bytes[0] == KIND_STOP && last == 0) {
        return Stop{id};
    }
    return failf("not a message of the helper's ({:#04x})", bytes[0]);
}

Result<std::optional<AskMessage>> read_ask(ByteReader& ask_pipe) {
    std::array<std::uint8_t, ASK_MESSAGE_SIZE> bytes{};
    if (!QHR_TRY(read_whole_message(ask_pipe, bytes))) {
        return std::nullopt;
    }
    const std::uint32_t id = get_u32(&bytes[1]);
    const auto last = static_cast<std::uint16_t>(bytes[5] | (bytes[6] << 8));
    if (bytes[0] == KIND_ASK) {
        return Ask{id, last};
    }
    if (bytes[0] == KIND_VIEWER_GONE && last == 0) {
        return ViewerGone{id};
    }
    return failf("not a message of the service's ({:#04x})", bytes[0]);
}

std::uint32_t next_question_id(std::uint32_t id) {
    return id == UINT32_MAX ? 1 : id + 1;
}

// ---- the viewer state --------------------------------------------------------------

void ViewerState::start_question(std::uint32_t id) {
    allowed_.exchange(0);
    stop_.exchange(false);
    asked_.exchange(id);
}

void ViewerState::record_yes(std::uint32_t id) {
    if (id != 0 && asked_.load() == id) {
        stop_.exchange(false);
        allowed_.exchange(id);
    }
}

void ViewerState::record_stop(std::uint32_t id) {
    if (id != 0 && allowed_.load() == id) {
        stop_.exchange(true);
    }
}

bool ViewerState::is_stopped() const {
    return allowed_.load() != 0 && stop_.load();
}

std::optional<std::uint32_t> ViewerState::take_allowed() {
    asked_.exchange(0);
    std::uint32_t allowed = allowed_.exchange(0);
    stop_.exchange(false);
    if (allowed == 0) {
        return std::nullopt;
    }
    return allowed;
}

// ---- the answer channel ------------------------------------------------------------

bool AnswerSender::send(AnswerItem item) {
    std::unique_lock guard(channel_->lock);
    channel_->changed.wait(guard, [&] {
        return channel_->receiver_gone || channel_->items.size() < channel_->capacity;
    });
    if (channel_->receiver_gone) {
        return false;
    }
    channel_->items.push_back(item);
    channel_->changed.notify_all();
    return true;
}

void AnswerSender::close() {
    if (!channel_) {
        return;
    }
    {
        std::lock_guard guard(channel_->lock);
        channel_->sender_gone = true;
    }
    channel_->changed.notify_all();
    channel_.reset();
}

AnswerReceiver::~AnswerReceiver() {
    if (!channel_) {
        return;
    }
    {
        std::lock_guard guard(channel_->lock);
        channel_->receiver_gone = true;
    }
    channel_->changed.notify_all();
}

std::optional<AnswerItem> AnswerReceiver::try_receive() {
    std::lock_guard guard(channel_->lock);
    if (channel_->items.empty()) {
        return std::nullopt;
    }
    AnswerItem item = channel_->items.front();
    channel_->items.pop_front();
    channel_->changed.notify_all();
    return item;
}

AnswerReceiver::Received
AnswerReceiver::receive_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock guard(channel_->lock);
    channel_->changed.wait_until(guard, deadline,
                                 [&] { return !channel_->items.empty() || channel_->sender_gone; });
    if (!channel_->items.empty()) {
        AnswerItem item = channel_->items.front();
        channel_->items.pop_front();
        channel_->changed.notify_all();
        return {Received::Kind::Item, item};
    }
    if (channel_->sender_gone) {
        return {Received::Kind::Closed, {}};
    }
    return {Received::Kind::TimedOut, {}};
}

// ---- the question object -----------------------------------------------------------

QuestionLink::QuestionLink(std::chrono::steady_clock::duration margin,
                           std::shared_ptr<ViewerState> state, std::unique_ptr<ByteWriter> ask_pipe,
                           AnswerReceiver answers, std::uint16_t seconds, std::uint32_t first_id)
    : margin_(margin), state_(std::move(state)), ask_pipe_(std::move(ask_pipe)),
      next_id_(first_id == 0 ? 1 : first_id), answers_(std::move(answers)), seconds_(seconds) {}

bool QuestionLink::write_ask(const AskMessage& message) {
    return write_all(*ask_pipe_, encode_ask_message(message)).has_value();
}

bool QuestionLink::ask() {
    // One question at a time: a second ask waits here for the first.
    std::lock_guard ask_guard(ask_lock_);
    std::lock_guard receiver_guard(receiver_lock_);
    const std::uint32_t id = next_id_;
    next_id_ = next_question_id(id);

    // Answers to earlier questions that came too late.
    while (answers_.try_receive()) {
    }
    state_->start_question(id);
    const bool written = write_ask(Ask{id, seconds_});
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(seconds_) + margin_;
    if (!written) {
        state_->start_question(0);
        return false;
    }

    for (;;) {
        AnswerReceiver::Received received{AnswerReceiver::Received::Kind::TimedOut, {}};
        if (std::chrono::steady_clock::now() < deadline) {
            received = answers_.receive_until(deadline);
        }
        if (received.kind != AnswerReceiver::Received::Kind::Item) {
            state_->start_question(0);
            // A Yes may still come after the wait; the helper takes the
            // mark it would show down again when this is read after it.
            write_ask(ViewerGone{id});
            return false;
        }
        if (received.item.id != id) {
            continue;
        }
        if (!received.item.yes) {
            state_->start_question(0);
            return false;
        }
        if (state_->allowed() != id) {
            // The viewer went while the person decided, so the reader did not
            // record this Yes: take the mark that it brought down again.
            state_->start_question(0);
            write_ask(ViewerGone{id});
            return false;
        }
        return true;
    }
}

bool QuestionLink::stopped() {
    return state_->is_stopped();
}

void QuestionLink::viewer_gone() {
    std::optional<std::uint32_t> allowed = state_->take_allowed();
    if (!allowed) {
        return;
    }
    std::lock_guard guard(ask_lock_);
    write_ask(ViewerGone{*allowed});
}

void read_answers(AnswerSender answers, std::shared_ptr<ViewerState> state,
                  std::unique_ptr<ByteReader> answer_pipe) {
    for (;;) {
        Result<std::optional<AnswerMessage>> message = read_answer(*answer_pipe);
        if (!message || !*message) {
            break;
        }
        if (const Stop* stop = std::get_if<Stop>(&**message)) {
            state->record_stop(stop->id);
            continue;
        }
        const Answer& answer = std::get<Answer>(**message);
        if (answer.yes) {
            // Before it is handed on, so that once ask gives true, stopped
            // already sees the viewer as allowed.
            state->record_yes(answer.id);
        }
        if (!answers.send({answer.id, answer.yes})) {
            break;
        }
    }
    answer_pipe.reset();
    state.reset();
    answers.close();
}

std::shared_ptr<QuestionLink> start_question_link(QuestionPipes pipes, std::uint16_t seconds,
                                                  std::chrono::steady_clock::duration margin,
                                                  std::uint32_t first_id) {
    auto channel = std::make_shared<AnswerChannel>(ANSWER_CHANNEL_CAPACITY);
    auto state = std::make_shared<ViewerState>();
    spawn_detached(read_answers, AnswerSender(channel), state, std::move(pipes.answer));
    return std::make_shared<QuestionLink>(margin, std::move(state), std::move(pipes.ask),
                                          AnswerReceiver(std::move(channel)), seconds, first_id);
}

Result<std::shared_ptr<Question>> set_up_question(std::optional<std::uint16_t> attended,
                                                  std::optional<QuestionPipes> pipes) {
    if (!attended) {
        if (!pipes) {
            return std::shared_ptr<Question>();
        }
        pipes->ask.reset();
        pipes->answer.reset();
        return fail("the question's pipes are there, but the service is not attended");
    }
    if (!pipes) {
        return fail("attended, but there is no way to ask the person at the screen (the "
                    "question's pipes): nobody is let in");
    }
    return start_question_link(std::move(*pipes), *attended);
}

// ---- the helper's side -------------------------------------------------------------

void forget_old_refusals(RefusalHistory& history, QuestionClock::time_point now) {
    std::erase_if(history.refusals, [&](QuestionClock::time_point t) {
        return std::chrono::duration_cast<std::chrono::seconds>(now - t) >= REFUSAL_WINDOW;
    });
}

void record_refusal(RefusalHistory& history, QuestionClock::time_point now) {
    forget_old_refusals(history, now);
    history.refusals.push_back(now);
    const auto block = history.refusals.size() >= LONG_BLOCK_COUNT
                           ? std::chrono::duration_cast<QuestionClock::duration>(LONG_BLOCK)
                           : std::chrono::duration_cast<QuestionClock::duration>(SHORT_BLOCK);
    const auto until = now + block;
    if (!history.blocked_until || until > *history.blocked_until) {
        history.blocked_until = until;
    }
}

Result<void>
AnswerWriter::write_answer(const std::array<std::uint8_t, ANSWER_MESSAGE_SIZE>& message) {
    std::lock_guard guard(lock_);
    return write_all(*pipe_, message);
}

void stop_on_click(std::shared_ptr<AnswerWriter> writer, std::uint32_t id) {
    (void)writer->write_answer(encode_answer_message(Stop{id}));
    writer.reset();
}

namespace {

Result<void> question_loop(ByteReader& ask_pipe, const std::shared_ptr<AnswerWriter>& answers,
                           QuestionScreen& screen) {
    RefusalHistory history;
    for (;;) {
        std::optional<AskMessage> message = QHR_TRY(read_ask(ask_pipe));
        if (!message) {
            return {};
        }
        if (std::holds_alternative<ViewerGone>(*message)) {
            screen.remove_mark();
            continue;
        }
        const Ask ask = std::get<Ask>(*message);
        screen.remove_mark();
        bool yes = false;
        if (history.blocked_until && screen.now() < *history.blocked_until) {
            // Not recorded: a refusal the person did not make moves no block.
            screen.log("a viewer was refused without a question: too soon after a No");
        } else {
            const AskResult result =
                screen.ask(std::clamp(ask.seconds, ASK_SECONDS_MIN, ASK_SECONDS_MAX));
            const QuestionClock::time_point closed = screen.now();
            if (result == AskResult::Yes) {
                screen.log("the person allowed a viewer");
                // The mark is up before the service hears the Yes.
                screen.show_mark([writer = answers, id = ask.id]() mutable {
                    stop_on_click(std::move(writer), id);
                });
                yes = true;
            } else if (result == AskResult::No) {
                record_refusal(history, closed);
                screen.log("the person refused a viewer");
            } else {
                record_refusal(history, closed);
                screen.log("the question was not answered: a viewer refused");
            }
        }
        QHR_TRY(answers->write_answer(encode_answer_message(Answer{ask.id, yes})));
    }
}

} // namespace

Result<void> answer_questions(ByteReader& ask_pipe, std::shared_ptr<AnswerWriter> answers,
                              QuestionScreen& screen) {
    Result<void> ended = question_loop(ask_pipe, answers, screen);
    screen.remove_mark();
    return ended;
}

} // namespace qhr
