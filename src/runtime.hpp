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
#include "base/thread.hpp"
#include "rdp/server.hpp"
#include "server.hpp"

namespace qhr {

// One worker per processor, as the system counts them (at least one).
unsigned default_worker_count();

// A multi-thread runtime with I/O and timers: one worker per processor for
// the work handed to it, and the calling thread, which blocks on the task it
// is given and runs that task, its I/O and its timers itself. Sockets and
// timers may be made on it before it runs; `start` brings the workers up.
class Runtime {
public:
    Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;
    ~Runtime() { stop(); }

    // Where the blocking task's sockets and timers belong.
    asio::any_io_executor executor();
    // The workers, for work that must not hold up the blocking task.
    asio::any_io_executor worker_executor();

    // Starts the workers; an error when the system refuses a thread.
    Result<void> start(unsigned workers = default_worker_count());

    // Runs the task to its end on the calling thread, and gives its result.
    // What other threads hand to it is run there too, one at a time.
    Error block_on(asio::awaitable<Error> task);

    // Stops the workers and waits for them; what is still pending goes with
    // the runtime.
    void stop();

private:
    // The calling thread's: one thread only, as the task's state assumes.
    asio::io_context main_{1};
    asio::io_context pool_;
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

} // namespace qhr
