// The error value of the whole program: a message with a chain of causes.
//
// Failures travel as values. Each layer wraps the error it got with a short
// lower-case context, so the outermost message says what was being done and
// the causes say why it failed.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace qhr {

class [[nodiscard]] Error {
public:
    // An empty error, for the slots of asynchronous results that need one.
    Error() = default;
    explicit Error(std::string message) : message_(std::move(message)) {}
    Error(std::string message, Error cause)
        : message_(std::move(message)), cause_(std::make_shared<const Error>(std::move(cause))) {}

    // Which of the two forms a failed Windows call shows follows from what
    // failed: a call that makes, opens, connects, reads, writes, flushes,
    // renames, deletes or asks about a file, a pipe or a socket is I/O and
    // shows "(os error N)"; every other call (tokens, SIDs and security
    // descriptors, processes, sessions, environment blocks, DLL search, COM,
    // DXGI) shows its status, a last OS error as 0x8007 and the code.
    //
    // An I/O error of a socket, file or pipe: the system's message for the
    // code, then " (os error N)".
    static Error os(int code);
    // The same for the calling thread's last OS error (errno, or GetLastError
    // on Windows).
    static Error last_os();
    // An error code from the standard library or Asio, shown in the I/O form.
    static Error from(const std::error_code& code);
    // A Windows status code (an HRESULT): the system's message, a blank and
    // "(0x" + eight upper-case hex digits + ")", or the code alone when the
    // system has no message for it.
    static Error status(std::uint32_t code);
    // The calling thread's last OS error as a status: 0x8007 and the code.
    static Error last_status();

    // Wraps this error under a context; the context becomes the message.
    Error context(std::string ctx) && { return Error(std::move(ctx), std::move(*this)); }
    Error context(std::string ctx) const& { return Error(std::move(ctx), *this); }

    // The plain display: the outermost message.
    const std::string& message() const { return message_; }
    const Error* cause() const { return cause_.get(); }

    // Every message from the outermost to the innermost cause.
    std::vector<std::string_view> chain() const;
    // The alternate display: the messages of the chain joined by ": ".
    std::string alternate() const;
    // The entry's report: "Error: ", the message and, when there are causes,
    // a blank line, "Caused by:" and the causes; ends with a line feed.
    std::string report() const;

private:
    std::string message_;
    std::shared_ptr<const Error> cause_;
};

template <class T = void> using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) {
    return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> fail(Error error) { return std::unexpected<Error>(std::move(error)); }

template <class... Args>
std::unexpected<Error> failf(fmt::format_string<Args...> format, Args&&... args) {
    return fail(fmt::format(format, std::forward<Args>(args)...));
}

// Adds a context to the error of a result, keeping a value as it is.
template <class T> Result<T> with_context(Result<T>&& result, std::string ctx) {
    if (result) {
        return std::move(result);
    }
    return std::unexpected<Error>(std::move(result.error()).context(std::move(ctx)));
}

// The system's message for an OS error code (errno on Linux, a Win32 error
// code on Windows), without a trailing line break or full stop.
std::string os_error_message(int code);
// The system's message for a status code, if it has one.
std::string status_message(std::uint32_t code);
// The status of a last OS error: 0x8007 and the code, as Windows makes it.
constexpr std::uint32_t status_from_os_error(std::uint32_t code) {
    return code == 0 ? 0 : (0x80070000u | (code & 0xFFFFu));
}

namespace detail {
template <class T> T take_value(Result<T>&& result) { return std::move(*result); }
inline void take_value(Result<void>&&) {}
} // namespace detail

} // namespace qhr

// Evaluates a Result; on failure returns its error from the enclosing
// function, otherwise gives the value.
#define QHR_TRY(...)                                                                               \
    ({                                                                                             \
        auto qhr_try_result_ = (__VA_ARGS__);                                                      \
        if (!qhr_try_result_) {                                                                    \
            return std::unexpected<::qhr::Error>(std::move(qhr_try_result_.error()));              \
        }                                                                                          \
        ::qhr::detail::take_value(std::move(qhr_try_result_));                                     \
    })

// The same, with a context added to the error.
#define QHR_TRY_CTX(ctx, ...)                                                                      \
    ({                                                                                             \
        auto qhr_try_result_ = (__VA_ARGS__);                                                      \
        if (!qhr_try_result_) {                                                                    \
            return std::unexpected<::qhr::Error>(std::move(qhr_try_result_.error()).context(ctx)); \
        }                                                                                          \
        ::qhr::detail::take_value(std::move(qhr_try_result_));                                     \
    })

// "{}" gives the plain display, "{:#}" the alternate one.
template <> struct fmt::formatter<qhr::Error> {
    bool alternate = false;
    constexpr auto parse(fmt::format_parse_context& ctx) {
        auto it = ctx.begin();
        if (it != ctx.end() && *it == '#') {
            alternate = true;
            ++it;
        }
        return it;
    }
    template <class FormatContext> auto format(const qhr::Error& error, FormatContext& ctx) const {
        return fmt::format_to(ctx.out(), "{}", alternate ? error.alternate() : error.message());
    }
};
