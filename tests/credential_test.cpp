#include "credential.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "temp_dir.hpp"

namespace qhr {
namespace {

using rdp::CheckOutcome;
using testing::read_file;
using testing::TempDir;

const std::string FINGERPRINT(64, 'f');

// Runs one check to its end; the checks never wait, so one run suffices.
CheckOutcome sign_in(rdp::CredentialCheck& check, std::string user, std::string password,
                     std::optional<std::string> domain = std::nullopt) {
    asio::io_context io;
    std::optional<Result<CheckOutcome>> outcome;
    rdp::Credentials credentials{std::move(user), std::move(password), std::move(domain)};
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { outcome.emplace(co_await check.check(credentials)); },
        asio::detached);
    io.run();
    EXPECT_TRUE(outcome.has_value());
    EXPECT_TRUE(*outcome) << outcome->error().alternate();
    return **outcome;
}

std::string upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

bool is_secret_text(std::string_view text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// The secret from a credential file's line.
std::string secret_of(const std::string& json) {
    const std::string key = "\"secret\": \"";
    auto at = json.find(key);
    return at == std::string::npos ? std::string() : json.substr(at + key.size(), 64);
}

TEST(NewSecret, SixtyFourLowercaseHexDigitsEachTimeNew) {
    auto first = new_secret();
    auto second = new_secret();
    ASSERT_TRUE(first && second);
    EXPECT_TRUE(is_secret_text(first->view())) << first->view();
    EXPECT_TRUE(is_secret_text(second->view())) << second->view();
    EXPECT_NE(first->view(), second->view());
}

TEST(SecretFileJson, ExactLine) {
    const std::string secret = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    const std::string head = R"({"quorsshHostRdp": 1, "port": 3390, "certificateSha256": ")" +
                             FINGERPRINT + R"(", "secret": ")" + secret + "\"";
    struct Case {
        std::optional<std::uint16_t> attended;
        std::string tail;
    };
    const Case cases[] = {
        {std::nullopt, R"(, "attended": false})"},
        {3, R"(, "attended": true, "askSeconds": 5})"},
        {600, R"(, "attended": true, "askSeconds": 120})"},
        {60, R"(, "attended": true, "askSeconds": 60})"},
    };
    for (const Case& c : cases) {
        std::string line = secret_file_json(3390, FINGERPRINT, secret, c.attended);
        EXPECT_EQ(line, head + c.tail + "\n");
        // Built in one buffer of exactly its size: no outgrown copy of the secret.
        EXPECT_EQ(line.capacity(), line.size());
    }
    EXPECT_TRUE(secret_file_json(0, FINGERPRINT, secret, std::nullopt)
                    .starts_with(R"({"quorsshHostRdp": 1, "port": 0, ")"));
}

// A service check whose publication is scripted: it records each secret and
// the count of sign-ins at the moment it was called.
struct ScriptedService {
    std::vector<std::string> published;
    std::vector<std::uint64_t> count_when_published;
    bool fail_next = false;
    std::shared_ptr<ServiceSignIn> state;

    explicit ScriptedService(std::string first) {
        state = std::make_shared<ServiceSignIn>(
            [this](std::string_view secret) -> Result<void> {
                count_when_published.push_back(state->accepted_sign_ins.load());
                if (fail_next) {
                    return fail(Error("the disk is full"));
                }
                published.emplace_back(secret);
                return {};
            },
            Secret(std::move(first)));
    }
};

const std::string FIRST = "4d1c0a3b9e8f7a6b5c4d3e2f1a0b9c8d7e6f5a4b3c2d1e0f9a8b7c6d5e4f3a2b";

// Wrong attempts against a secret that must survive them all.
std::vector<std::pair<std::string, std::string>> wrong_attempts(const std::string& secret) {
    std::string other = secret;
    other[10] = other[10] == '0' ? '1' : '0';
    return {
        {"lorvine", other},
        {"Lorvine", secret},
        {"LORVINE", secret},
        {"lorvine ", secret},
        {" lorvine", secret},
        {"", secret},
        {"lorvine", secret.substr(0, 63)},
        {"lorvine", secret + "0"},
        {"lorvine", upper(secret)},
        {"lorvine", ""},
    };
}

TEST(ServiceSignIn, RefusalsKeepTheSecretAndEachSignInRenewsIt) {
    ScriptedService service(FIRST);
    ServiceSignIn& check = *service.state;
    for (const auto& [user, password] : wrong_attempts(FIRST)) {
        EXPECT_EQ(sign_in(check, user, password), CheckOutcome::refused) << user << " " << password;
    }
    EXPECT_EQ(check.accepted_sign_ins.load(), 0u);
    EXPECT_TRUE(service.published.empty());

    // The domain is never looked at.
    EXPECT_EQ(sign_in(check, "lorvine", FIRST, "SOMEWHERE"), CheckOutcome::accepted);
    EXPECT_EQ(check.accepted_sign_ins.load(), 1u);
    ASSERT_EQ(service.published.size(), 1u);
    const std::string next = service.published[0];
    EXPECT_TRUE(is_secret_text(next));
    // Published before the count moved.
    EXPECT_EQ(service.count_when_published, (std::vector<std::uint64_t>{0}));

    EXPECT_EQ(sign_in(check, "lorvine", FIRST), CheckOutcome::refused);
    for (const auto& [user, password] : wrong_attempts(next)) {
        EXPECT_EQ(sign_in(check, user, password), CheckOutcome::refused) << user << " " << password;
    }
    EXPECT_EQ(sign_in(check, "lorvine", next), CheckOutcome::accepted);
    EXPECT_EQ(check.accepted_sign_ins.load(), 2u);
    EXPECT_EQ(service.published.size(), 2u);
}

TEST(ServiceSignIn, FailedPublicationAcceptsThenRefusesEveryone) {
    ScriptedService service(FIRST);
    service.fail_next = true;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(sign_in(*service.state, "lorvine", FIRST), CheckOutcome::accepted);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "quorssh-host-rdp: no secret for the next viewer: the disk is full\n");
    EXPECT_EQ(service.state->accepted_sign_ins.load(), 1u);

    // No secret is held: neither the old one nor an empty password gets in.
    service.fail_next = false;
    EXPECT_EQ(sign_in(*service.state, "lorvine", FIRST), CheckOutcome::refused);
    EXPECT_EQ(sign_in(*service.state, "lorvine", ""), CheckOutcome::refused);
    EXPECT_EQ(service.state->accepted_sign_ins.load(), 1u);
    EXPECT_EQ(service.count_when_published.size(), 1u);
}

TEST(DirectSignIn, OneSecretWorksOnce) {
    DirectSignIn check{Secret(std::string(FIRST))};
    for (const auto& [user, password] : wrong_attempts(FIRST)) {
        EXPECT_EQ(sign_in(check, user, password), CheckOutcome::refused) << user << " " << password;
    }
    EXPECT_EQ(check.accepted_sign_ins.load(), 0u);
    EXPECT_EQ(sign_in(check, "lorvine", FIRST, "x"), CheckOutcome::accepted);
    EXPECT_EQ(sign_in(check, "lorvine", FIRST), CheckOutcome::refused);
    EXPECT_EQ(check.accepted_sign_ins.load(), 1u);
}

TEST(BindListener, CredentialFileNamesTheBoundPortAndEachNextSecret) {
    TempDir dir;
    std::filesystem::create_directory(dir / "run");
    const auto file = dir / "run" / "credential.json";
    asio::io_context io;
    // With a file, the secret is not shown on standard error.
    ::testing::internal::CaptureStderr();
    auto bound = bind_listener(io.get_executor(), 0, {FINGERPRINT, file, 3, 0});
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ASSERT_TRUE(bound) << bound.error().alternate();
    const std::uint16_t port = bound->listener.local_endpoint().port();
    EXPECT_NE(port, 0);

    const std::string first = read_file(file);
    const std::string secret = secret_of(first);
    EXPECT_TRUE(is_secret_text(secret)) << first;
    EXPECT_EQ(first, secret_file_json(port, FINGERPRINT, secret, 3));

    ::testing::internal::CaptureStderr();
    EXPECT_EQ(sign_in(*bound->sign_in, "lorvine", secret), CheckOutcome::accepted);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    const std::string next = secret_of(read_file(file));
    EXPECT_TRUE(is_secret_text(next));
    EXPECT_NE(next, secret);
    EXPECT_EQ(read_file(file), secret_file_json(port, FINGERPRINT, next, 3));

    // The file can no longer be written: the sign-in still counts, and the
    // file's folder is gone with the secret it named.
    std::filesystem::remove_all(dir / "run");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(sign_in(*bound->sign_in, "lorvine", next), CheckOutcome::accepted);
    const std::string line = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(line.starts_with("quorssh-host-rdp: no secret for the next viewer: making "))
        << line;
    EXPECT_TRUE(line.ends_with(")\n")) << line;
    EXPECT_EQ(bound->sign_in->accepted_sign_ins.load(), 2u);
    EXPECT_EQ(sign_in(*bound->sign_in, "lorvine", next), CheckOutcome::refused);
}

TEST(BindListener, WithoutFileTheSecretGoesToStandardError) {
    asio::io_context io;
    ::testing::internal::CaptureStderr();
    auto bound = bind_listener(io.get_executor(), 0, {FINGERPRINT, std::nullopt, std::nullopt, 0});
    const std::string first = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(bound) << bound.error().alternate();
    const std::string prefix = "quorssh-host-rdp: one-time secret ";
    ASSERT_TRUE(first.starts_with(prefix)) << first;
    ASSERT_EQ(first.size(), prefix.size() + 65) << first;
    const std::string secret = first.substr(prefix.size(), 64);
    EXPECT_TRUE(is_secret_text(secret));

    ::testing::internal::CaptureStderr();
    EXPECT_EQ(sign_in(*bound->sign_in, "lorvine", secret), CheckOutcome::accepted);
    const std::string second = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(second.starts_with(prefix)) << second;
    EXPECT_NE(second, first);
    EXPECT_EQ(sign_in(*bound->sign_in, "lorvine", second.substr(prefix.size(), 64)),
              CheckOutcome::accepted);
}

TEST(BindListener, TakenPortIsNamedAndNothingPublished) {
    asio::io_context io;
    auto first = bind_listener(io.get_executor(), 0);
    ASSERT_TRUE(first) << first.error().alternate();
    const std::uint16_t port = first->local_endpoint().port();

    auto direct = bind_listener(io.get_executor(), port);
    ASSERT_FALSE(direct);
    EXPECT_EQ(direct.error().message(), fmt::format("taking 127.0.0.1:{}", port));
    ASSERT_NE(direct.error().cause(), nullptr);

    ::testing::internal::CaptureStderr();
    auto service = bind_listener(io.get_executor(), port, {FINGERPRINT, std::nullopt, 60, 0});
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ASSERT_FALSE(service);
    EXPECT_EQ(service.error().message(), fmt::format("taking 127.0.0.1:{}", port));
}

TEST(BindListener, ListensOnLoopbackOnly) {
    asio::io_context io;
    auto listener = bind_listener(io.get_executor(), 0);
    ASSERT_TRUE(listener) << listener.error().alternate();
    EXPECT_EQ(listener->local_endpoint().address(), asio::ip::address_v4::loopback());
    asio::ip::tcp::socket client(io);
    std::error_code error;
    client.connect(listener->local_endpoint(), error);
    EXPECT_FALSE(error) << error.message();
}

} // namespace
} // namespace qhr
