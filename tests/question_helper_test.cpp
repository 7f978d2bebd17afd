// The helper's question loop with a scripted box and clock: the seconds the
// person is given, the refusal back-off, the mark and the answers' bytes, and
// the ends of the loop.
#include "question.hpp"

#include <deque>
#include <future>
#include <mutex>

#include <gtest/gtest.h>

#include "memory_pipe.hpp"

namespace qhr {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using testing::memory_pipe;
using testing::PipeReadEnd;
using testing::PipeWriteEnd;

// What the screen and the answer pipe saw, in order, from two threads.
class Events {
public:
    void add(std::string event) {
        std::lock_guard guard(lock_);
        list_.push_back(std::move(event));
    }
    std::vector<std::string> take() {
        std::lock_guard guard(lock_);
        return std::exchange(list_, {});
    }

private:
    std::mutex lock_;
    std::vector<std::string> list_;
};

struct BoxAnswer {
    AskResult result = AskResult::Yes;
    // How long the box is up before it closes.
    std::chrono::seconds takes = 0s;
};

class ScriptedScreen final : public QuestionScreen {
public:
    explicit ScriptedScreen(Events& events) : events_(events) {}

    AskResult ask(std::uint16_t seconds) override {
        events_.add(fmt::format("box {}", seconds));
        std::lock_guard guard(lock_);
        BoxAnswer answer = script_.empty() ? BoxAnswer{} : script_.front();
        if (!script_.empty()) {
            script_.pop_front();
        }
        now_ += answer.takes;
        return answer.result;
    }
    void show_mark(StopAction action) override {
        events_.add("mark up");
        std::lock_guard guard(lock_);
        action_ = std::move(action);
    }
    void remove_mark() override {
        std::lock_guard guard(lock_);
        if (action_) {
            events_.add("mark down");
            action_.reset();
        }
    }
    QuestionClock::time_point now() override {
        std::lock_guard guard(lock_);
        return now_;
    }
    void log(std::string_view line) override { events_.add(fmt::format("log: {}", line)); }

    void set_now(std::chrono::seconds since_start) {
        std::lock_guard guard(lock_);
        now_ = QuestionClock::time_point{} + since_start;
    }
    void script(BoxAnswer answer) {
        std::lock_guard guard(lock_);
        script_.push_back(answer);
    }
    // The person clicks the mark that is up.
    void click() {
        std::optional<StopAction> action;
        {
            std::lock_guard guard(lock_);
            action = std::exchange(action_, std::nullopt);
        }
        ASSERT_TRUE(action);
        (*action)();
    }

private:
    Events& events_;
    std::mutex lock_;
    std::deque<BoxAnswer> script_;
    QuestionClock::time_point now_{};
    std::optional<StopAction> action_;
};

// The answer pipe: each write noted among the events, then passed on.
class NotingWriter final : public ByteWriter {
public:
    NotingWriter(Events& events, std::unique_ptr<PipeWriteEnd> pipe)
        : events_(events), pipe_(std::move(pipe)) {}
    Result<std::size_t> write(std::span<const std::uint8_t> bytes) override {
        events_.add(fmt::format("write {:02x}", fmt::join(bytes, " ")));
        return pipe_->write(bytes);
    }

private:
    Events& events_;
    std::unique_ptr<PipeWriteEnd> pipe_;
};

struct HelperFixture {
    HelperFixture() {
        auto [ask_write, ask_read] = memory_pipe();
        auto [answer_write, answer_read] = memory_pipe();
        asks = std::move(ask_write);
        answers = std::move(answer_read);
        auto writer = std::make_shared<AnswerWriter>(
            std::make_unique<NotingWriter>(events, std::move(answer_write)));
        loop = std::async(std::launch::async, [this, reader = std::move(ask_read),
                                               writer = std::move(writer)]() mutable {
            return answer_questions(*reader, std::move(writer), screen);
        });
    }
    ~HelperFixture() {
        asks->close();
        answers.reset();
        if (loop.valid()) {
            loop.wait();
        }
    }

    void send(const AskMessage& message) { ASSERT_TRUE(asks->write(encode_ask_message(message))); }
    // Sends an Ask at that time and gives its answer.
    Bytes ask_at(std::chrono::seconds t, std::uint32_t id, std::uint16_t seconds = 60) {
        screen.set_now(t);
        send(Ask{id, seconds});
        auto answer = answers->take(ANSWER_MESSAGE_SIZE, 5s);
        return answer ? *answer : Bytes{};
    }
    Result<void> end() {
        asks->close();
        return loop.get();
    }

    Events events;
    ScriptedScreen screen{events};
    std::unique_ptr<PipeWriteEnd> asks;
    std::unique_ptr<PipeReadEnd> answers;
    std::future<Result<void>> loop;
};

Bytes answer_bytes(std::uint32_t id, bool yes) {
    auto a = encode_answer_message(Answer{id, yes});
    return Bytes(a.begin(), a.end());
}

TEST(AnswerQuestions, TheSecondsAreClampedAndAYesShowsTheMarkBeforeItIsWritten) {
    HelperFixture f;
    EXPECT_EQ(f.ask_at(0s, 1, 0), answer_bytes(1, true));
    EXPECT_EQ(f.events.take(),
              (std::vector<std::string>{"box 5", "log: the person allowed a viewer", "mark up",
                                        "write 21 01 00 00 00 01"}));
    // Each Ask takes the mark down first.
    EXPECT_EQ(f.ask_at(1s, 2, 300), answer_bytes(2, true));
    EXPECT_EQ(f.events.take(),
              (std::vector<std::string>{"mark down", "box 120", "log: the person allowed a viewer",
                                        "mark up", "write 21 02 00 00 00 01"}));
    EXPECT_EQ(f.ask_at(2s, 3, 60), answer_bytes(3, true));
    EXPECT_EQ(f.events.take()[1], "box 60");

    // A click on the mark: the Stop of the viewer it was shown for.
    f.screen.click();
    EXPECT_EQ(f.answers->take(ANSWER_MESSAGE_SIZE, 5s), (Bytes{0x23, 3, 0, 0, 0, 0}));
    ASSERT_TRUE(f.end());
}

TEST(AnswerQuestions, RefusalsBlockQuestionsForAWhile) {
    struct Step {
        std::chrono::seconds at;
        // None: refused without a question.
        std::optional<BoxAnswer> box;
    };
    const AskResult no = AskResult::No;
    const AskResult unanswered = AskResult::TimedOut;
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"a No blocks 30 s", {{0s, BoxAnswer{no}}, {29s, {}}, {30s, BoxAnswer{no}}}},
        {"from the time the box closed", {{0s, BoxAnswer{no, 20s}}, {49s, {}}, {50s, BoxAnswer{}}}},
        {"refusals without a question neither count nor extend the block",
         {{0s, BoxAnswer{no}},
          {10s, {}},
          {29s, {}},
          {30s, BoxAnswer{no}},
          {59s, {}},
          {60s, BoxAnswer{}}}},
        {"three in 600 s block an hour",
         {{0s, BoxAnswer{no}},
          {100s, BoxAnswer{unanswered}},
          {200s, BoxAnswer{no}},
          {3799s, {}},
          {3800s, BoxAnswer{}}}},
        {"the first is 600 s old at the third",
         {{0s, BoxAnswer{no}},
          {300s, BoxAnswer{no}},
          {600s, BoxAnswer{unanswered}},
          {629s, {}},
          {630s, BoxAnswer{}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HelperFixture f;
        std::uint32_t id = 0;
        for (const Step& step : c.steps) {
            SCOPED_TRACE(step.at.count());
            ++id;
            if (step.box) {
                f.screen.script(*step.box);
            }
            const bool yes = step.box && step.box->result == AskResult::Yes;
            EXPECT_EQ(f.ask_at(step.at, id), answer_bytes(id, yes));
            std::vector<std::string> events = f.events.take();
            if (!events.empty() && events.front() == "mark down") {
                events.erase(events.begin());
            }
            ASSERT_FALSE(events.empty());
            if (!step.box) {
                EXPECT_EQ(events.front(),
                          "log: a viewer was refused without a question: too soon after a No");
            } else {
                EXPECT_EQ(events.front(), "box 60");
                if (step.box->result == AskResult::No) {
                    EXPECT_EQ(events[1], "log: the person refused a viewer");
                } else if (step.box->result == AskResult::TimedOut) {
                    EXPECT_EQ(events[1], "log: the question was not answered: a viewer refused");
                }
            }
        }
        ASSERT_TRUE(f.end());
    }
}

TEST(RefusalHistory, TheWindowCountsWholeSeconds) {
    RefusalHistory history;
    const auto now = QuestionClock::time_point{} + 10000s;
    history.refusals = {now - 600s, now - 599900ms, now - 1s};
    forget_old_refusals(history, now);
    EXPECT_EQ(history.refusals, (std::deque{now - 599900ms, now - 1s}));

    // The block's end never moves earlier.
    history.blocked_until = now + 1000s;
    record_refusal(history, now);
    EXPECT_EQ(history.blocked_until, now + LONG_BLOCK);
    history.refusals.clear();
    record_refusal(history, now);
    EXPECT_EQ(history.blocked_until, now + LONG_BLOCK);
}

TEST(AnswerQuestions, AViewerGoneTakesTheMarkDownWhateverItsId) {
    HelperFixture f;
    EXPECT_EQ(f.ask_at(0s, 1), answer_bytes(1, true));
    f.events.take();
    f.send(ViewerGone{77});
    // Nothing is answered; the next Ask finds the mark down already.
    EXPECT_EQ(f.ask_at(1s, 2), answer_bytes(2, true));
    EXPECT_EQ(f.events.take().front(), "mark down");
    ASSERT_TRUE(f.end());
    // The loop's end takes down the mark of the last Yes.
    EXPECT_EQ(f.events.take(), (std::vector<std::string>{"mark down"}));
}

TEST(AnswerQuestions, AMessageThatIsNotTheServicesEndsTheLoop) {
    HelperFixture f;
    EXPECT_EQ(f.ask_at(0s, 1), answer_bytes(1, true));
    f.events.take();
    ASSERT_TRUE(f.asks->write(Bytes{0x22, 1, 0, 0, 0, 1, 0}));
    Result<void> ended = f.loop.get();
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().alternate(), "not a message of the service's (0x22)");
    EXPECT_EQ(f.events.take(), (std::vector<std::string>{"mark down"}));
    EXPECT_EQ(f.answers->buffered(), 0u);
}

TEST(AnswerQuestions, AFailedAnswerWriteEndsTheLoop) {
    HelperFixture f;
    f.answers.reset();
    f.screen.script(BoxAnswer{AskResult::No});
    f.send(Ask{1, 60});
    Result<void> ended = f.loop.get();
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().alternate(), "the pipe is being closed (os error 232)");
}

TEST(AnswerQuestions, AMessageCutShortEndsTheLoop) {
    HelperFixture f;
    ASSERT_TRUE(f.asks->write(Bytes{0x20, 1, 0}));
    Result<void> ended = f.end();
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().alternate(), "the question's link ended inside a message");
}

} // namespace
} // namespace qhr
