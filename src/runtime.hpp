// The threads of the program: the asynchronous runtime that the serving modes
// block on, and the plain detached threads of the service and the helper.
#pragma once

#include <functional>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "base/error.hpp"
#include "rdp/server.hpp"
#include "server.hpp"

namespace qhr {

// One worker per processor, as the system counts them (at least one).
unsigned default_worker_count();

// A multi-thread runtime with I/O and timers. Sockets and timers may be made
// on it before it runs; `start` brings its workers up.
class Runtime {
public:
    Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;
    ~Runtime() { stop(); }

    // Stops the workers and waits for them; what is still pending goes with
    // the runtime.
    void stop();

    asio::any_io_executor executor();

    // Starts the workers; an error when the system refuses a thread.
    Result<void> start(unsigned workers = default_worker_count());

    // Runs the task to its end on one strand of the runtime while the calling
    // thread waits, and gives its result. The task's own handlers never run
    // two at a time, on whichever worker they land.
    Error block_on(asio::awaitable<Error> task);

private:
    asio::io_context context_;
    std::vector<std::thread> workers_;
};

// The end of a serving mode's start-up, the same for both: the listener
// switched to non-blocking, the runtime's workers started, and the accept loop
// run on it until it fails while the calling thread waits.
Error serve_on_runtime(Runtime& runtime, std::shared_ptr<ViewerQuestion> question,
                       PeerCheck peer_check, asio::ip::tcp::acceptor listener, rdp::Server& server,
                       const std::atomic<std::uint64_t>& accepted_sign_ins);

// Blocks the calling thread for the rest of the process's life.
[[noreturn]] void sleep_forever();

// Stops the process with the fatal "failed to spawn thread" report.
[[noreturn]] void no_thread(const std::system_error& e);

// Starts a detached thread running the body; a thread the system refuses
// stops the process.
template <class Body> void spawn_detached(Body&& body) {
    try {
        std::thread(std::forward<Body>(body)).detach();
    } catch (const std::system_error& e) {
        no_thread(e);
    }
}

} // namespace qhr
