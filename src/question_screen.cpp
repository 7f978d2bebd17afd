// The helper's question loop on the console's question box and mark.
#include "question.hpp"

namespace qhr {

namespace {

// The console's question box and mark, on the steady clock.
class ConsoleScreen final : public QuestionScreen {
public:
    explicit ConsoleScreen(StopMark& mark) : mark_(mark) {}
    AskResult ask(std::uint16_t seconds) override { return ask_at_screen(seconds); }
    void show_mark(StopAction action) override { qhr::show_mark(mark_, std::move(action)); }
    void remove_mark() override { qhr::remove_mark(mark_); }
    QuestionClock::time_point now() override { return QuestionClock::now(); }
    void log(std::string_view line) override {
        if (mark_.log) {
            mark_.log(line);
        }
    }

private:
    StopMark& mark_;
};

} // namespace

Result<void> answer_questions(ByteReader& ask_pipe, std::shared_ptr<AnswerWriter> answers,
                              StopMark& mark) {
    ConsoleScreen screen(mark);
    return answer_questions(ask_pipe, std::move(answers), screen);
}

} // namespace qhr
