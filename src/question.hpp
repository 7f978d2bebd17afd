// The attended question between the service and the helper: the fixed-size
// messages of the ask pipe (service to helper) and the answer pipe (helper to
// service); the service's question object with its answer reader; and the
// helper's question loop, which asks the person at the screen, shows the stop
// mark after a Yes and refuses without asking for a while after a No.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <variant>

#include "base/error.hpp"
#include "byte_stream.hpp"
#include "server.hpp"
#include "windows_question.hpp"

namespace qhr {

inline constexpr std::uint8_t KIND_ASK = 0x20;
inline constexpr std::uint8_t KIND_ANSWER = 0x21;
inline constexpr std::uint8_t KIND_VIEWER_GONE = 0x22;
inline constexpr std::uint8_t KIND_STOP = 0x23;
// These messages have no length field: every one has its pipe's size.
inline constexpr std::size_t ASK_MESSAGE_SIZE = 7;
inline constexpr std::size_t ANSWER_MESSAGE_SIZE = 6;

// Added to the question's seconds for the service's wait.
inline constexpr std::chrono::seconds QUESTION_MARGIN{15};
inline constexpr std::size_t ANSWER_CHANNEL_CAPACITY = 4;

// The ask pipe's messages. Ids run from 1; 0 never names a question.
struct Ask {
    std::uint32_t id = 0;
    // As the service was given them; the helper clamps them.
    std::uint16_t seconds = 0;
    friend bool operator==(const Ask&, const Ask&) = default;
};
struct ViewerGone {
    std::uint32_t id = 0;
    friend bool operator==(const ViewerGone&, const ViewerGone&) = default;
};
using AskMessage = std::variant<Ask, ViewerGone>;

// The answer pipe's messages.
struct Answer {
    std::uint32_t id = 0;
    bool yes = false;
    friend bool operator==(const Answer&, const Answer&) = default;
};
struct Stop {
    std::uint32_t id = 0;
    friend bool operator==(const Stop&, const Stop&) = default;
};
using AnswerMessage = std::variant<Answer, Stop>;

std::array<std::uint8_t, ASK_MESSAGE_SIZE> encode_ask_message(const AskMessage& message);
std::array<std::uint8_t, ANSWER_MESSAGE_SIZE> encode_answer_message(const AnswerMessage& message);

// One checked message, or none at a clean end of the link (before its first
// byte). Errors of the stream are given on unchanged.
Result<std::optional<AnswerMessage>> read_answer(ByteReader& answer_pipe);
Result<std::optional<AskMessage>> read_ask(ByteReader& ask_pipe);

// The id after this one: 1 after the largest.
std::uint32_t next_question_id(std::uint32_t id);

// ---- the service's side ----------------------------------------------------------

// What the service knows of the person at the screen, shared by the question
// object and the answer reader only. 0 is no question asked or no viewer
// allowed. Every write is a swap; a test is a load followed by swaps.
class ViewerState {
public:
    // Asks anew, with nobody allowed; 0 clears the state.
    void start_question(std::uint32_t id);
    // The person allowed the viewer of this question, if it is the one asked.
    void record_yes(std::uint32_t id);
    // The person clicked the mark of this viewer, if it is the one allowed.
    void record_stop(std::uint32_t id);
    bool is_stopped() const;
    // Clears the state; the viewer that was allowed, if any.
    std::optional<std::uint32_t> take_allowed();
    std::uint32_t allowed() const { return allowed_.load(); }

private:
    std::atomic<std::uint32_t> asked_{0};
    std::atomic<std::uint32_t> allowed_{0};
    std::atomic<bool> stop_{false};
};

// The attended question as the attended check and the accept loop use it.
class Question : public ViewerQuestion {
public:
    // Whether the person allowed this viewer; blocks until the answer comes,
    // after any earlier ask has finished.
    virtual bool ask() = 0;
};

// One answer as the reader hands it on.
struct AnswerItem {
    std::uint32_t id = 0;
    bool yes = false;
};

// A bounded channel from the answer reader's thread to the question object.
struct AnswerChannel {
    explicit AnswerChannel(std::size_t capacity) : capacity(capacity) {}
    std::mutex lock;
    std::condition_variable changed;
    std::deque<AnswerItem> items;
    const std::size_t capacity;
    bool sender_gone = false;
    bool receiver_gone = false;
};

class AnswerSender {
public:
    explicit AnswerSender(std::shared_ptr<AnswerChannel> channel) : channel_(std::move(channel)) {}
    AnswerSender(AnswerSender&&) noexcept = default;
    AnswerSender& operator=(AnswerSender&&) = delete;
    ~AnswerSender() { close(); }
    // Waits while the channel is full; false once the receiver has gone.
    bool send(AnswerItem item);
    // The receiver reads the channel as closed once it is empty.
    void close();

private:
    std::shared_ptr<AnswerChannel> channel_;
};

class AnswerReceiver {
public:
    struct Received {
        enum class Kind { Item, TimedOut, Closed } kind;
        AnswerItem item;
    };

    explicit AnswerReceiver(std::shared_ptr<AnswerChannel> channel)
        : channel_(std::move(channel)) {}
    AnswerReceiver(AnswerReceiver&&) noexcept = default;
    AnswerReceiver& operator=(AnswerReceiver&&) = delete;
    ~AnswerReceiver();
    // An answer already waiting, without waiting for one.
    std::optional<AnswerItem> try_receive();
    Received receive_until(std::chrono::steady_clock::time_point deadline);

private:
    std::shared_ptr<AnswerChannel> channel_;
};

// The service's question over the two pipes: asks one question at a time and
// waits for its answer at most the seconds and the margin after the Ask.
class QuestionLink final : public Question {
public:
    QuestionLink(std::chrono::steady_clock::duration margin, std::shared_ptr<ViewerState> state,
                 std::unique_ptr<ByteWriter> ask_pipe, AnswerReceiver answers,
                 std::uint16_t seconds, std::uint32_t first_id = 1);

    bool ask() override;
    bool stopped() override;
    void viewer_gone() override;

private:
    // Under the ask lock; a write error is dropped.
    bool write_ask(const AskMessage& message);

    const std::chrono::steady_clock::duration margin_;
    const std::shared_ptr<ViewerState> state_;
    std::mutex ask_lock_;
    std::unique_ptr<ByteWriter> ask_pipe_;
    std::uint32_t next_id_;
    std::mutex receiver_lock_;
    AnswerReceiver answers_;
    const std::uint16_t seconds_;
};

// The service's ends of the question's pipes.
struct QuestionPipes {
    std::unique_ptr<ByteWriter> ask;
    std::unique_ptr<ByteReader> answer;
};

// The body of the service's answer-reader thread: records Yes and Stop in the
// state and hands every answer on, until the pipe ends, a message fails its
// checks or the question object has gone. Writes no line.
void read_answers(AnswerSender answers, std::shared_ptr<ViewerState> state,
                  std::unique_ptr<ByteReader> answer_pipe);

// Starts the answer reader (detached) and builds the question object.
std::shared_ptr<QuestionLink>
start_question_link(QuestionPipes pipes, std::uint16_t seconds,
                    std::chrono::steady_clock::duration margin = QUESTION_MARGIN,
                    std::uint32_t first_id = 1);

// The service's question when attended (else none), checked against the pipes
// that the helper was started with.
Result<std::shared_ptr<Question>> set_up_question(std::optional<std::uint16_t> attended,
                                                  std::optional<QuestionPipes> pipes);

// ---- the helper's side -----------------------------------------------------------

inline constexpr std::uint16_t ASK_SECONDS_MIN = 5;
inline constexpr std::uint16_t ASK_SECONDS_MAX = 120;
// A refusal counts toward the long block while younger than this in whole
// seconds.
inline constexpr std::chrono::seconds REFUSAL_WINDOW{600};
inline constexpr std::chrono::seconds SHORT_BLOCK{30};
inline constexpr std::chrono::seconds LONG_BLOCK{3600};
// Refusals in the window, the new one included, that bring the long block.
inline constexpr std::size_t LONG_BLOCK_COUNT = 3;

using QuestionClock = std::chrono::steady_clock;

// The person's recent refusals: until blocked_until every question is refused
// without asking.
struct RefusalHistory {
    std::deque<QuestionClock::time_point> refusals;
    std::optional<QuestionClock::time_point> blocked_until;
};

// Keeps only the refusals younger than the window, in order.
void forget_old_refusals(RefusalHistory& history, QuestionClock::time_point now);
// Adds a refusal; the block's end only ever moves later.
void record_refusal(RefusalHistory& history, QuestionClock::time_point now);

// The helper's answer-pipe write end, shared by the question loop and the
// mark's stop action; the lock keeps their messages from mixing.
class AnswerWriter {
public:
    explicit AnswerWriter(std::unique_ptr<ByteWriter> pipe) : pipe_(std::move(pipe)) {}
    Result<void> write_answer(const std::array<std::uint8_t, ANSWER_MESSAGE_SIZE>& message);

private:
    std::mutex lock_;
    std::unique_ptr<ByteWriter> pipe_;
};

// The mark's action for the allowed viewer: its Stop, a write error dropped;
// the share of the writer goes with the call.
void stop_on_click(std::shared_ptr<AnswerWriter> writer, std::uint32_t id);

// What the question loop puts to the person at the screen, and its clock and
// log; the console's box and mark in the helper, a script in tests.
class QuestionScreen {
public:
    virtual ~QuestionScreen() = default;
    virtual AskResult ask(std::uint16_t seconds) = 0;
    virtual void show_mark(StopAction action) = 0;
    virtual void remove_mark() = 0;
    virtual QuestionClock::time_point now() = 0;
    virtual void log(std::string_view line) = 0;
};

// The helper's question loop: nothing when the ask pipe ends cleanly, else
// the error that ended it. The mark is down when it returns.
Result<void> answer_questions(ByteReader& ask_pipe, std::shared_ptr<AnswerWriter> answers,
                              QuestionScreen& screen);
// The same with the console's box and the mark, logging through the mark's
// log function.
Result<void> answer_questions(ByteReader& ask_pipe, std::shared_ptr<AnswerWriter> answers,
                              StopMark& mark);

} // namespace qhr
