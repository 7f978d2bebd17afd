#include "runtime.hpp"

#include <chrono>
#include <exception>
#include <optional>
#include <system_error>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>

namespace qhr {

unsigned default_worker_count() {
    unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : n;
}

Runtime::Runtime() : pool_(static_cast<int>(default_worker_count())) {}

void Runtime::stop() {
    main_.stop();
    pool_.stop();
    for (std::thread& worker : workers_) {
        worker.join();
    }
    workers_.clear();
}

asio::any_io_executor Runtime::executor() {
    return main_.get_executor();
}

asio::any_io_executor Runtime::worker_executor() {
    return pool_.get_executor();
}

Result<void> Runtime::start(unsigned workers) {
    try {
        for (unsigned i = 0; i < workers; ++i) {
            workers_.emplace_back([this] {
                // Idle workers wait for work rather than return.
                auto idle = asio::make_work_guard(pool_);
                pool_.run();
            });
        }
    } catch (const std::system_error& e) {
        return fail(Error::from(e.code()));
    }
    return {};
}

Error Runtime::block_on(asio::awaitable<Error> task) {
    std::optional<Error> result;
    asio::co_spawn(main_, std::move(task), [&](std::exception_ptr e, Error error) {
        result = e ? Error("the runtime's task failed unexpectedly") : std::move(error);
        main_.stop();
    });
    // Work that other threads keep pending (a stream's wait) holds the loop
    // up until the task has ended.
    auto busy = asio::make_work_guard(main_);
    main_.run();
    return result ? std::move(*result) : Error("the runtime stopped before its task ended");
}

Error serve_on_runtime(Runtime& runtime, std::shared_ptr<ViewerQuestion> question,
                       PeerCheck peer_check, asio::ip::tcp::acceptor listener, rdp::Server& server,
                       const std::atomic<std::uint64_t>& accepted_sign_ins) {
    std::error_code ec;
    listener.non_blocking(true, ec);
    if (ec) {
        return Error::from(ec);
    }
    if (Result<void> started = runtime.start(); !started) {
        return std::move(started.error());
    }
    ServeConnection serve = [&server](asio::ip::tcp::socket socket) {
        return server.serve(std::move(socket));
    };
    Error ended =
        runtime.block_on(serve_viewers(std::move(question), std::move(peer_check),
                                       std::move(listener), std::move(serve), accepted_sign_ins));
    // Nothing of the runtime runs once the caller drops the server.
    runtime.stop();
    return ended;
}

void sleep_forever() {
    for (;;) {
        std::this_thread::sleep_for(std::chrono::hours(24));
    }
}

} // namespace qhr
