// Direct mode: this process's own screen, captured and injected here, served
// to one viewer that signs in with the secret printed on standard error.
#include <memory>

#include "base/os_string.hpp"
#include "credential.hpp"
#include "frames.hpp"
#include "modes.hpp"
#include "runtime.hpp"
#include "server.hpp"
#include "windows_capture.hpp"

namespace qhr {

Error run_direct(std::uint16_t port) {
    Result<Capture> capture = open_capture();
    if (!capture) {
        return std::move(capture.error());
    }
    std::uint16_t width = capture->width();
    std::uint16_t height = capture->height();

    Result<TlsConfig> tls = make_tls_config();
    if (!tls) {
        return std::move(tls.error());
    }
    Result<Secret> secret = new_secret();
    if (!secret) {
        return std::move(secret.error());
    }
    auto sign_in = std::make_shared<DirectSignIn>(*secret);

    // The listener belongs to the runtime from the start; its workers come
    // once the lines are out.
    Runtime runtime;
    Result<asio::ip::tcp::acceptor> listener = bind_listener(runtime.executor(), port);
    if (!listener) {
        return std::move(listener.error());
    }

    auto display = std::make_unique<LocalDisplay>(std::move(*capture));
    auto input = std::make_unique<DirectInput>(width, height, width, height);
    std::unique_ptr<rdp::Server> server =
        build_server(port, *tls, sign_in, std::move(display), std::move(input));

    write_stderr(
        fmt::format("quorssh-host-rdp: serving {}x{} on 127.0.0.1:{}, certificate SHA-256 {}\n",
                    width, height, port, tls->fingerprint));
    // Written and wiped by the publisher, so that no other copy is left.
    if (Result<void> shown = publish_secret(CredentialFileConfig{}, secret->view()); !shown) {
        return std::move(shown.error());
    }

    return serve_on_runtime(runtime, nullptr, admit_all, std::move(*listener), *server,
                            sign_in->accepted_sign_ins);
}

} // namespace qhr
