#include "base/error.hpp"

#include <gtest/gtest.h>

namespace qhr {
namespace {

Error chain_of(std::initializer_list<const char*> messages) {
    // The last message is the innermost cause.
    std::vector<const char*> list(messages);
    Error e(list.back());
    for (auto it = list.rbegin() + 1; it != list.rend(); ++it) {
        e = std::move(e).context(*it);
    }
    return e;
}

TEST(ErrorReport, Shapes) {
    struct Case {
        Error error;
        std::string report;
    };
    Case cases[] = {
        {Error("no cause"), "Error: no cause\n"},
        {chain_of({"outer", "inner"}), "Error: outer\n\nCaused by:\n    inner\n"},
        {chain_of({"outer", "middle", "inner"}),
         "Error: outer\n\nCaused by:\n    0: middle\n    1: inner\n"},
        {chain_of({"outer", "line one\nline two"}),
         "Error: outer\n\nCaused by:\n    line one\n    line two\n"},
        {chain_of({"outer", "a\nb", "c"}),
         "Error: outer\n\nCaused by:\n    0: a\n       b\n    1: c\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.error.report(), c.report);
    }
}

TEST(ErrorReport, NumbersAreRightAlignedInFiveColumns) {
    Error e("innermost");
    for (int i = 11; i >= 0; --i) {
        e = std::move(e).context(fmt::format("c{}", i));
    }
    std::string report = e.report();
    EXPECT_NE(report.find("\n    0: c1\n"), std::string::npos);
    EXPECT_NE(report.find("\n   10: c11\n"), std::string::npos);
    EXPECT_NE(report.find("\n   11: innermost\n"), std::string::npos);
}

TEST(ErrorDisplay, PlainAndAlternate) {
    Error e = chain_of({"the TLS configuration", "the certificate", "out of memory"});
    EXPECT_EQ(fmt::format("{}", e), "the TLS configuration");
    EXPECT_EQ(fmt::format("{:#}", e), "the TLS configuration: the certificate: out of memory");
    EXPECT_EQ(e.chain().size(), 3u);
}

TEST(ErrorForms, OsAndStatus) {
    EXPECT_EQ(Error::os(2).message(), os_error_message(2) + " (os error 2)");
    EXPECT_EQ(status_from_os_error(5), 0x80070005u);
    EXPECT_EQ(status_from_os_error(0), 0u);
    std::string s = Error::status(0x80040154).message();
    // Either the system's message and the code in parentheses, or the code alone.
    if (status_message(0x80040154).empty()) {
        EXPECT_EQ(s, "0x80040154");
    } else {
        EXPECT_EQ(s, status_message(0x80040154) + " (0x80040154)");
    }
}

TEST(ErrorForms, SystemMessagesHaveNoTrailingPunctuation) {
    for (int code : {1, 2, 5, 13}) {
        std::string m = os_error_message(code);
        ASSERT_FALSE(m.empty());
        EXPECT_NE(m.back(), '.');
        EXPECT_NE(m.back(), '\n');
        EXPECT_NE(m.back(), '\r');
    }
}

Result<int> half(int v) {
    if (v % 2 != 0) {
        return failf("{} is odd", v);
    }
    return v / 2;
}

Result<int> quarter(int v) {
    int h = QHR_TRY_CTX("the first half", half(v));
    return QHR_TRY(half(h));
}

TEST(ErrorResult, TryPropagatesWithContext) {
    EXPECT_EQ(quarter(8).value(), 2);
    EXPECT_EQ(quarter(6).error().message(), "3 is odd");
    EXPECT_EQ(quarter(5).error().alternate(), "the first half: 5 is odd");
}

} // namespace
} // namespace qhr
