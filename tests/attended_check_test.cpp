// The attended check over the service's own check and a question whose
// answers the test gives: what is asked, what is let in, and what happens to a
// Yes that comes after the check was abandoned.
#include "credential.hpp"

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

#include <gtest/gtest.h>

#include "question.hpp"

namespace qhr {
namespace {

using namespace std::chrono_literals;
using rdp::CheckOutcome;

// A question that blocks in ask until the test replies.
class RepliedQuestion final : public Question {
public:
    bool ask() override {
        std::unique_lock guard(lock_);
        ++asks_;
        changed_.notify_all();
        changed_.wait(guard, [&] { return reply_.has_value(); });
        std::optional<bool> reply = std::exchange(reply_, std::nullopt);
        if (throws_) {
            throw std::runtime_error("the question broke");
        }
        return *reply;
    }
    bool stopped() override { return false; }
    void viewer_gone() override {
        std::lock_guard guard(lock_);
        ++gone_;
        changed_.notify_all();
    }

    void reply(bool yes, bool throws = false) {
        std::lock_guard guard(lock_);
        reply_ = yes;
        throws_ = throws;
        changed_.notify_all();
    }
    bool asked_within(std::chrono::milliseconds time) {
        std::unique_lock guard(lock_);
        return changed_.wait_for(guard, time, [&] { return asks_ > 0; });
    }
    int asks() {
        std::lock_guard guard(lock_);
        return asks_;
    }
    bool gone_within(std::chrono::milliseconds time) {
        std::unique_lock guard(lock_);
        return changed_.wait_for(guard, time, [&] { return gone_ > 0; });
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    int asks_ = 0;
    int gone_ = 0;
    std::optional<bool> reply_;
    bool throws_ = false;
};

struct AttendedFixture {
    AttendedFixture() {
        secret = std::string(new_secret()->view());
        sign_in = std::make_shared<ServiceSignIn>(
            [this](std::string_view next) {
                std::lock_guard guard(lock);
                published.emplace_back(next);
                return Result<void>{};
            },
            Secret(std::string(secret)));
        check = std::make_shared<AttendedCheck>(sign_in, question, pool.get_executor());
    }
    ~AttendedFixture() {
        if (runner.joinable()) {
            runner.join();
        }
        pool.join();
    }

    // Starts one check on a thread of its own, as the connection's.
    void start(std::string password) {
        asio::co_spawn(
            io,
            [this, password]() -> asio::awaitable<void> {
                rdp::Credentials credentials{"lorvine", password, std::nullopt};
                outcome.emplace(co_await check->check(credentials));
            },
            asio::bind_cancellation_slot(cancel.slot(), asio::detached));
        runner = std::thread([this] { io.run(); });
    }
    // What the library does when it drops a pending check.
    void abandon() {
        asio::post(io, [this] { cancel.emit(asio::cancellation_type::terminal); });
    }
    CheckOutcome finish() {
        runner.join();
        EXPECT_TRUE(outcome.has_value());
        EXPECT_TRUE(outcome && *outcome);
        return outcome && *outcome ? **outcome : CheckOutcome::refused;
    }
    std::size_t publications() {
        std::lock_guard guard(lock);
        return published.size();
    }

    asio::io_context io;
    asio::thread_pool pool{1};
    asio::cancellation_signal cancel;
    std::thread runner;
    std::mutex lock;
    std::vector<std::string> published;
    std::string secret;
    std::shared_ptr<ServiceSignIn> sign_in;
    std::shared_ptr<RepliedQuestion> question = std::make_shared<RepliedQuestion>();
    std::shared_ptr<AttendedCheck> check;
    std::optional<Result<CheckOutcome>> outcome;
};

TEST(AttendedCheck, AWrongPasswordIsRefusedWithoutAQuestion) {
    AttendedFixture f;
    f.start(std::string(64, '0'));
    EXPECT_EQ(f.finish(), CheckOutcome::refused);
    EXPECT_EQ(f.question->asks(), 0);
    EXPECT_EQ(f.publications(), 0u);
    EXPECT_EQ(f.sign_in->accepted_sign_ins.load(), 0u);
}

TEST(AttendedCheck, TheAnswerDecidesButTheSecretIsUsedUpEitherWay) {
    for (bool yes : {true, false}) {
        SCOPED_TRACE(yes);
        AttendedFixture f;
        f.start(f.secret);
        ASSERT_TRUE(f.question->asked_within(5s));
        // Used up and counted before the person answers.
        EXPECT_EQ(f.publications(), 1u);
        EXPECT_EQ(f.sign_in->accepted_sign_ins.load(), 1u);
        f.question->reply(yes);
        EXPECT_EQ(f.finish(), yes ? CheckOutcome::accepted : CheckOutcome::refused);
        EXPECT_FALSE(f.question->gone_within(0ms));
        // The old secret works no more.
        EXPECT_FALSE(f.sign_in->check_and_renew("lorvine", f.secret));
    }
}

TEST(AttendedCheck, ATaskThatBreaksRefuses) {
    AttendedFixture f;
    f.start(f.secret);
    ASSERT_TRUE(f.question->asked_within(5s));
    f.question->reply(true, true);
    EXPECT_EQ(f.finish(), CheckOutcome::refused);
}

TEST(AttendedCheck, AYesAfterTheCheckWasAbandonedIsWithdrawn) {
    for (bool yes : {true, false}) {
        SCOPED_TRACE(yes);
        AttendedFixture f;
        f.start(f.secret);
        ASSERT_TRUE(f.question->asked_within(5s));
        // The check ends at once, the question still on the screen.
        f.abandon();
        EXPECT_EQ(f.finish(), CheckOutcome::refused);
        f.question->reply(yes);
        f.pool.join();
        EXPECT_EQ(f.question->gone_within(0ms), yes);
    }
}

TEST(AttendedCheck, TheInnerChecksErrorPassesUnchanged) {
    class Broken final : public rdp::CredentialCheck {
    public:
        asio::awaitable<Result<CheckOutcome>> check(const rdp::Credentials&) override {
            co_return fail("the check broke");
        }
    };
    auto question = std::make_shared<RepliedQuestion>();
    asio::thread_pool pool(1);
    AttendedCheck check(std::make_shared<Broken>(), question, pool.get_executor());
    asio::io_context io;
    std::optional<Result<CheckOutcome>> outcome;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            rdp::Credentials credentials{"lorvine", "x", std::nullopt};
            outcome.emplace(co_await check.check(credentials));
        },
        asio::detached);
    io.run();
    ASSERT_TRUE(outcome && !*outcome);
    EXPECT_EQ(outcome->error().alternate(), "the check broke");
    EXPECT_EQ(question->asks(), 0);
}

} // namespace
} // namespace qhr
