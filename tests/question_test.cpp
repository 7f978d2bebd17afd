// The service's side of the attended question over in-memory pipes: the
// messages, the question object's ids, waits and drained answers, the answer
// reader's refusals of what the helper must not send, and viewer_gone.
#include "question.hpp"

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "memory_pipe.hpp"
#include "stream_fakes.hpp"

namespace qhr {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using testing::memory_pipe;
using testing::PipeReadEnd;
using testing::PipeWriteEnd;
using testing::ScriptedReader;

Bytes bytes_of(std::span<const std::uint8_t> s) {
    return Bytes(s.begin(), s.end());
}

TEST(QuestionMessages, EncodeLittleEndian) {
    EXPECT_EQ(bytes_of(encode_ask_message(Ask{0x04030201, 0x0605})),
              (Bytes{0x20, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06}));
    EXPECT_EQ(bytes_of(encode_ask_message(ViewerGone{7})), (Bytes{0x22, 7, 0, 0, 0, 0, 0}));
    EXPECT_EQ(bytes_of(encode_answer_message(Answer{9, true})), (Bytes{0x21, 9, 0, 0, 0, 1}));
    EXPECT_EQ(bytes_of(encode_answer_message(Answer{9, false})), (Bytes{0x21, 9, 0, 0, 0, 0}));
    EXPECT_EQ(bytes_of(encode_answer_message(Stop{0xFFFFFFFF})),
              (Bytes{0x23, 0xFF, 0xFF, 0xFF, 0xFF, 0}));
}

std::string outcome(const Result<std::optional<AnswerMessage>>& r) {
    if (!r) {
        return r.error().alternate();
    }
    if (!*r) {
        return "end";
    }
    if (const Answer* a = std::get_if<Answer>(&**r)) {
        return fmt::format("answer {} {}", a->id, a->yes);
    }
    return fmt::format("stop {}", std::get<Stop>(**r).id);
}

std::string outcome(const Result<std::optional<AskMessage>>& r) {
    if (!r) {
        return r.error().alternate();
    }
    if (!*r) {
        return "end";
    }
    if (const Ask* a = std::get_if<Ask>(&**r)) {
        return fmt::format("ask {} {}", a->id, a->seconds);
    }
    return fmt::format("gone {}", std::get<ViewerGone>(**r).id);
}

TEST(QuestionMessages, ReadAnswerChecksWhatTheHelperSends) {
    struct Case {
        Bytes bytes;
        std::string expected;
    };
    const Case cases[] = {
        {{}, "end"},
        {{0x21, 5, 0, 0, 0, 1}, "answer 5 true"},
        {{0x21, 0, 0, 0, 0, 0}, "answer 0 false"}, // the reader checks no id
        {{0x23, 0x10, 0, 0, 0x80, 0}, "stop 2147483664"},
        {{0x21, 5, 0, 0, 0, 2}, "an answer that is neither Yes nor No (0x02)"},
        {{0x23, 5, 0, 0, 0, 1}, "not a message of the helper's (0x23)"},
        {{0x20, 5, 0, 0, 0, 0}, "not a message of the helper's (0x20)"},
        {{0x21, 5, 0}, "the question's link ended inside a message"},
    };
    for (const Case& c : cases) {
        // One byte a read: the message is put together from pieces.
        ScriptedReader reader(c.bytes, 1);
        EXPECT_EQ(outcome(read_answer(reader)), c.expected) << ::testing::PrintToString(c.bytes);
    }
    ScriptedReader failing({0x21, 5});
    failing.final_error_ = "the pipe has been ended (os error 109)";
    EXPECT_EQ(outcome(read_answer(failing)), "the pipe has been ended (os error 109)");
}

TEST(QuestionMessages, ReadAskChecksWhatTheServiceSends) {
    struct Case {
        Bytes bytes;
        std::string expected;
    };
    const Case cases[] = {
        {{}, "end"},
        {{0x20, 1, 0, 0, 0, 0, 0}, "ask 1 0"},
        {{0x20, 1, 0, 0, 0, 0x2C, 0x01}, "ask 1 300"},
        {{0x22, 9, 0, 0, 0, 0, 0}, "gone 9"},
        {{0x22, 9, 0, 0, 0, 1, 0}, "not a message of the service's (0x22)"},
        {{0x21, 9, 0, 0, 0, 0, 0}, "not a message of the service's (0x21)"},
        {{0x20, 1, 0, 0, 0, 0}, "the question's link ended inside a message"},
    };
    for (const Case& c : cases) {
        ScriptedReader reader(c.bytes, 1);
        EXPECT_EQ(outcome(read_ask(reader)), c.expected) << ::testing::PrintToString(c.bytes);
    }
}

TEST(SetUpQuestion, ChecksTheSettingAgainstThePipes) {
    auto none = set_up_question(std::nullopt, std::nullopt);
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, nullptr);

    auto [ask_write, ask_read] = memory_pipe();
    auto [answer_write, answer_read] = memory_pipe();
    auto unattended =
        set_up_question(std::nullopt, QuestionPipes{std::move(ask_write), std::move(answer_read)});
    ASSERT_FALSE(unattended);
    EXPECT_EQ(unattended.error().alternate(),
              "the question's pipes are there, but the service is not attended");
    // Both pipes were closed.
    EXPECT_TRUE(ask_read->ended());
    EXPECT_FALSE(answer_write->write(Bytes{1}));

    auto no_pipes = set_up_question(60, std::nullopt);
    ASSERT_FALSE(no_pipes);
    EXPECT_EQ(no_pipes.error().alternate(),
              "attended, but there is no way to ask the person at the screen (the question's "
              "pipes): nobody is let in");
}

// The helper's ends of a question link whose reader thread runs.
struct LinkFixture {
    explicit LinkFixture(std::uint16_t seconds, std::chrono::steady_clock::duration margin,
                         std::uint32_t first_id = 1) {
        auto [ask_write, ask_read] = memory_pipe();
        auto [answer_write, answer_read] = memory_pipe();
        asks = std::move(ask_read);
        answers = std::move(answer_write);
        link = start_question_link(QuestionPipes{std::move(ask_write), std::move(answer_read)},
                                   seconds, margin, first_id);
    }
    ~LinkFixture() {
        // The reader ends with the pipe.
        answers->close();
    }

    // The next message on the ask pipe, within a while.
    Bytes next_ask() {
        auto bytes = asks->take(ASK_MESSAGE_SIZE, 5s);
        return bytes ? *bytes : Bytes{};
    }
    void answer(const AnswerMessage& message) {
        ASSERT_TRUE(answers->write(encode_answer_message(message)));
    }
    std::future<bool> ask_async() {
        return std::async(std::launch::async, [this] { return link->ask(); });
    }

    std::unique_ptr<PipeReadEnd> asks;
    std::unique_ptr<PipeWriteEnd> answers;
    std::shared_ptr<QuestionLink> link;
};

Bytes ask_bytes(std::uint32_t id, std::uint16_t seconds) {
    return bytes_of(encode_ask_message(Ask{id, seconds}));
}
Bytes gone_bytes(std::uint32_t id) {
    return bytes_of(encode_ask_message(ViewerGone{id}));
}

// Polls, since the reader thread records what it reads in its own time.
bool becomes(const std::function<bool()>& condition) {
    for (int i = 0; i < 500; ++i) {
        if (condition()) {
            return true;
        }
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

TEST(QuestionLink, YesAllowsUntilTheAllowedViewersStopAndItsEnd) {
    LinkFixture f(60, 15s);
    auto first = f.ask_async();
    EXPECT_EQ(f.next_ask(), ask_bytes(1, 60));
    f.answer(Answer{1, true});
    EXPECT_TRUE(first.get());
    EXPECT_FALSE(f.link->stopped());

    // Another viewer's stop changes nothing; the allowed one's does.
    f.answer(Stop{2});
    f.answer(Stop{1});
    EXPECT_TRUE(becomes([&] { return f.link->stopped(); }));

    f.link->viewer_gone();
    EXPECT_FALSE(f.link->stopped());
    EXPECT_EQ(f.next_ask(), gone_bytes(1));
    // Nobody is allowed now: nothing more is written.
    f.link->viewer_gone();
    EXPECT_EQ(f.asks->buffered(), 0u);

    // The next question has the next id; a No refuses it.
    auto second = f.ask_async();
    EXPECT_EQ(f.next_ask(), ask_bytes(2, 60));
    f.answer(Answer{2, false});
    EXPECT_FALSE(second.get());
    f.link->viewer_gone();
    EXPECT_EQ(f.asks->buffered(), 0u);
}

TEST(QuestionLink, IdsWrapToOne) {
    LinkFixture f(5, 15s, 0xFFFFFFFF);
    for (std::uint32_t id : {0xFFFFFFFFu, 1u}) {
        auto asked = f.ask_async();
        EXPECT_EQ(f.next_ask(), ask_bytes(id, 5));
        f.answer(Answer{id, false});
        EXPECT_FALSE(asked.get());
    }
}

TEST(QuestionLink, AnotherIdsAnswerIsIgnored) {
    LinkFixture f(60, 15s);
    auto asked = f.ask_async();
    EXPECT_EQ(f.next_ask(), ask_bytes(1, 60));
    f.answer(Answer{7, true});
    f.answer(Answer{0, true});
    EXPECT_EQ(asked.wait_for(200ms), std::future_status::timeout);
    f.answer(Answer{1, true});
    EXPECT_TRUE(asked.get());
}

TEST(QuestionLink, AYesAfterTheWaitIsRefusedAndWithdrawn) {
    // 0 seconds: the wait is the margin alone.
    LinkFixture f(0, 300ms);
    auto started = std::chrono::steady_clock::now();
    auto late = f.ask_async();
    EXPECT_EQ(f.next_ask(), ask_bytes(1, 0));
    EXPECT_FALSE(late.get());
    EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
    // The helper reads this after its late Yes and takes its mark down.
    EXPECT_EQ(f.next_ask(), gone_bytes(1));
    f.answer(Answer{1, true});
    EXPECT_FALSE(f.link->stopped());

    // The late Yes, queued meanwhile, is drained, never taken for question 2.
    std::this_thread::sleep_for(100ms);
    auto next = f.ask_async();
    EXPECT_EQ(f.next_ask(), ask_bytes(2, 0));
    f.answer(Answer{2, true});
    EXPECT_TRUE(next.get());
}

// The question object alone, its channel fed by the test in the reader's place.
struct BareLink {
    BareLink() {
        auto [ask_write, ask_read] = memory_pipe();
        asks = std::move(ask_read);
        auto channel = std::make_shared<AnswerChannel>(ANSWER_CHANNEL_CAPACITY);
        sender.emplace(channel);
        link = std::make_unique<QuestionLink>(10s, state, std::move(ask_write),
                                              AnswerReceiver(channel), 60);
    }
    // As the reader does: a Yes is recorded before it is handed on.
    void answer(std::uint32_t id, bool yes) {
        if (yes) {
            state->record_yes(id);
        }
        ASSERT_TRUE(sender->send({id, yes}));
    }

    std::shared_ptr<ViewerState> state = std::make_shared<ViewerState>();
    std::unique_ptr<PipeReadEnd> asks;
    std::optional<AnswerSender> sender;
    std::unique_ptr<QuestionLink> link;
};

TEST(QuestionLink, AnswersQueuedBeforeTheQuestionAreDrained) {
    BareLink f;
    // What the next question's id will be, already waiting, unrecorded.
    ASSERT_TRUE(f.sender->send({1, true}));
    ASSERT_TRUE(f.sender->send({1, false}));
    auto asked = std::async(std::launch::async, [&] { return f.link->ask(); });
    ASSERT_TRUE(f.asks->take(ASK_MESSAGE_SIZE, 5s));
    EXPECT_EQ(asked.wait_for(200ms), std::future_status::timeout);
    f.answer(1, true);
    EXPECT_TRUE(asked.get());
}

TEST(QuestionLink, AYesForAViewerThatWentMeanwhileLetsNobodyIn) {
    BareLink f;
    auto asked = std::async(std::launch::async, [&] { return f.link->ask(); });
    ASSERT_TRUE(f.asks->take(ASK_MESSAGE_SIZE, 5s));
    // The accept loop is done with the connection before the person answers:
    // no viewer is allowed, so nothing is written and nothing waits.
    f.link->viewer_gone();
    EXPECT_EQ(f.asks->buffered(), 0u);
    f.answer(1, true);
    EXPECT_FALSE(asked.get());
    EXPECT_EQ(f.asks->take(ASK_MESSAGE_SIZE, 5s), gone_bytes(1));
    EXPECT_FALSE(f.link->stopped());
}

TEST(QuestionLink, ViewerGoneDoesNotWaitForARunningAskWhenNobodyIsAllowed) {
    LinkFixture f(60, 15s);
    auto asked = f.ask_async();
    EXPECT_EQ(f.next_ask(), ask_bytes(1, 60));
    auto gone = std::async(std::launch::async, [&] { f.link->viewer_gone(); });
    EXPECT_EQ(gone.wait_for(2s), std::future_status::ready);
    EXPECT_EQ(f.asks->buffered(), 0u);
    f.answer(Answer{1, false});
    EXPECT_FALSE(asked.get());
}

TEST(QuestionLink, AFailedAskWriteRefusesAtOnce) {
    LinkFixture f(60, 15s);
    f.asks.reset();
    auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(f.link->ask());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST(QuestionLink, AMalformedAnswerEndsTheReaderAndEveryLaterAskIsRefused) {
    const Bytes malformed[] = {
        {0x21, 1, 0, 0, 0, 2},
        {0x23, 1, 0, 0, 0, 1},
        {0x21, 1, 0},
    };
    for (const Bytes& bytes : malformed) {
        // A long wait, which a refusal at once does not come near.
        LinkFixture f(60, 15s);
        auto asked = f.ask_async();
        EXPECT_EQ(f.next_ask(), ask_bytes(1, 60));
        ASSERT_TRUE(f.answers->write(bytes));
        if (bytes.size() < ANSWER_MESSAGE_SIZE) {
            f.answers->close();
        }
        auto started = std::chrono::steady_clock::now();
        EXPECT_FALSE(asked.get());
        // The reader has closed its pipe: the helper is heard no more.
        EXPECT_TRUE(becomes([&] { return !f.answers->write(Bytes{}); }));
        EXPECT_FALSE(f.link->ask());
        EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
        EXPECT_FALSE(f.link->stopped());
    }
}

TEST(QuestionLink, AReaderBlockedOnAFullChannelEndsWhenTheLinkIsDropped) {
    auto [answer_write, answer_read] = memory_pipe();
    auto [ask_write, ask_read] = memory_pipe();
    auto link =
        start_question_link(QuestionPipes{std::move(ask_write), std::move(answer_read)}, 60, 15s);
    // More answers than the channel holds, with nobody asking.
    for (std::uint32_t id = 1; id <= ANSWER_CHANNEL_CAPACITY + 2; ++id) {
        ASSERT_TRUE(answer_write->write(encode_answer_message(Answer{id, false})));
    }
    link.reset();
    // The reader gives up and closes its pipe: writes now fail.
    EXPECT_TRUE(becomes([&] { return !answer_write->write(Bytes{}); }));
}

} // namespace
} // namespace qhr
