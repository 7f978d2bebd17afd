#include "rdp/server.hpp"

#include <exception>
#include <optional>
#include <variant>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/channel.hpp>
#include <asio/ssl/stream.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "pdu_framing/framing.hpp"
#include "rdp/acceptor.hpp"
#include "rdp/bitmap.hpp"
#include "rdp/log.hpp"

namespace rdp {

namespace {

using asio::experimental::as_tuple;
using Tcp = asio::ip::tcp;
using TlsStream = asio::ssl::stream<Tcp::socket>;
using TlsFramed = pdu_framing::Framed<pdu_framing::AsioStream<TlsStream&>>;

template <class T>
using ResultChannel = asio::experimental::channel<void(std::error_code, std::optional<T>)>;

// Runs a call of the program's in a task of its own, so that the connection
// can stop waiting for it at once whether or not the call itself honours
// cancellation. Nothing when the task threw.
template <class T> struct Abandonable {
    std::shared_ptr<ResultChannel<T>> channel;
    std::shared_ptr<asio::cancellation_signal> cancel;
};

template <class T>
asio::awaitable<std::optional<T>> await_abandonable(Abandonable<T> task, bool& cancelled) {
    auto [ec, value] = co_await task.channel->async_receive(as_tuple(asio::use_awaitable));
    if (ec) {
        cancelled = true;
        task.cancel->emit(asio::cancellation_type::terminal);
        co_return std::nullopt;
    }
    co_return std::move(value);
}

asio::awaitable<void> check_task(std::shared_ptr<CredentialCheck> check, Credentials credentials,
                                 std::shared_ptr<ResultChannel<Result<CheckOutcome>>> channel) {
    std::optional<Result<CheckOutcome>> outcome;
    try {
        outcome = co_await check->check(credentials);
    } catch (...) {
    }
    channel->try_send(std::error_code{}, std::move(outcome));
}

asio::awaitable<void>
next_update_task(std::shared_ptr<DisplayUpdates> updates,
                 std::shared_ptr<ResultChannel<std::optional<BitmapUpdate>>> channel) {
    std::optional<std::optional<BitmapUpdate>> update;
    try {
        update = co_await updates->next_update();
    } catch (...) {
    }
    channel->try_send(std::error_code{}, std::move(update));
}

template <class T, class F, class... Args>
Abandonable<T> spawn_abandonable(const asio::any_io_executor& ex, F f, Args... args) {
    Abandonable<T> task{std::make_shared<ResultChannel<T>>(ex, 1),
                        std::make_shared<asio::cancellation_signal>()};
    // The completion handler keeps the signal alive for as long as the task's
    // frames may touch its slot.
    auto cancel = task.cancel;
    asio::co_spawn(ex, f(std::move(args)..., task.channel),
                   asio::bind_cancellation_slot(cancel->slot(), [cancel](std::exception_ptr) {}));
    return task;
}

Error cancelled_error() {
    return Error("the connection was cancelled");
}

struct SessionEnd {
    bool shutdown_requested = false;
};

} // namespace

Server::Server(ServerConfig config) : config_(std::move(config)) {}

asio::awaitable<Result<void>> Server::serve(Tcp::socket socket) {
    try {
        auto ex = co_await asio::this_coro::executor;
        // Reading and writing run side by side in the session: a strand keeps
        // them off each other's threads.
        co_return co_await asio::co_spawn(asio::make_strand(ex), run(std::move(socket)),
                                          asio::use_awaitable);
    } catch (const std::exception& e) {
        co_return qhr::failf("the connection failed: {}", e.what());
    } catch (...) {
        co_return qhr::fail("the connection failed");
    }
}

asio::awaitable<Result<void>> Server::run(Tcp::socket socket) {
    auto ex = co_await asio::this_coro::executor;
    Acceptor acceptor(config_.max_request_size);
    Bytes out;
    // Each step of the sequence is a small PDU that the viewer waits for.
    std::error_code nodelay_ec;
    socket.set_option(Tcp::no_delay(true), nodelay_ec);

    // Negotiation in the clear, up to the TLS handshake.
    {
        pdu_framing::Framed<pdu_framing::AsioStream<Tcp::socket&>> plain{
            pdu_framing::AsioStream<Tcp::socket&>(socket)};
        while (acceptor.state() != AcceptorState::tls_upgrade) {
            auto step = co_await pdu_framing::single_sequence_step(plain, acceptor, out);
            if (!step) {
                co_return qhr::fail(std::move(step.error()).context("the connection sequence"));
            }
        }
        if (!plain.peek().empty()) {
            co_return qhr::fail("bytes ahead of the TLS handshake");
        }
    }

    TlsStream tls(std::move(socket), *config_.tls);
    {
        auto [ec] = co_await tls.async_handshake(asio::ssl::stream_base::server,
                                                 as_tuple(asio::use_awaitable));
        if (ec) {
            co_return qhr::fail(Error::from(ec).context("the TLS handshake"));
        }
    }
    acceptor.tls_established();
    TlsFramed framed{pdu_framing::AsioStream<TlsStream&>(tls)};

    std::shared_ptr<DisplayUpdates> updates;
    while (!acceptor.is_active()) {
        if (acceptor.state() == AcceptorState::credential_check) {
            auto credentials = acceptor.take_credentials();
            if (!credentials) {
                co_return qhr::fail("credential validation rejected");
            }
            auto task = spawn_abandonable<Result<CheckOutcome>>(ex, check_task, config_.credentials,
                                                                std::move(*credentials));
            bool cancelled = false;
            auto outcome = co_await await_abandonable(std::move(task), cancelled);
            if (cancelled) {
                co_return qhr::fail(cancelled_error());
            }
            if (!outcome) {
                co_return qhr::fail("credential validation backend error");
            }
            if (!*outcome) {
                co_return qhr::fail(
                    Error("credential validation backend error", std::move(outcome->error())));
            }
            if (**outcome == CheckOutcome::refused) {
                // Tell the viewer why before the line goes.
                out.clear();
                auto reason = encode_set_error_info(out, acceptor.result().user_id,
                                                    ERRINFO_SERVER_DENIED_CONNECTION);
                if (!reason) {
                    co_return qhr::fail(std::move(reason.error()).context("the refusal"));
                }
                encode_disconnect_provider_ultimatum(out, RN_USER_REQUESTED);
                co_await framed.write_all(out);
                co_return qhr::fail("credential validation rejected");
            }
            DesktopSize size;
            {
                std::lock_guard lock(display_lock_);
                size = config_.display->size();
                auto made = config_.display->updates();
                if (!made) {
                    co_return qhr::fail(std::move(made.error()).context("the display's updates"));
                }
                updates = std::shared_ptr<DisplayUpdates>(std::move(*made));
            }
            acceptor.credentials_accepted(size);
            continue;
        }
        auto step = co_await pdu_framing::single_sequence_step(framed, acceptor, out);
        if (!step) {
            co_return qhr::fail(std::move(step.error()).context("the connection sequence"));
        }
    }
    rdp::log::emit("Connection sequence done");

    const ConnectionResult& connection = acceptor.result();
    const OutputSettings settings =
        choose_output(connection.capabilities, connection.size, connection.user_id,
                      config_.max_request_size, connection.info_flags);

    if (rdp::log::enabled()) {
        const rdp::log::Field fields[] = {
            {"codec", settings.codec == BitmapCodec::planar ? "planar" : "uncompressed"},
            {"path", settings.fast_path ? "fast" : "slow"},
            {"max_update_size", std::to_string(settings.max_update_size)},
            {"compression", settings.bulk_compression ? "64k" : "none"}};
        rdp::log::emit("Session output", fields);
    }

    using namespace asio::experimental::awaitable_operators;
    // A shutdown asks the output to stop between two writes, so that the
    // disconnection follows whole TLS records.
    bool stopping = false;
    asio::steady_timer stop_output(ex, asio::steady_timer::time_point::max());

    auto input_loop = [&]() -> asio::awaitable<Result<SessionEnd>> {
        for (;;) {
            auto pdu = co_await framed.read_pdu();
            if (!pdu) {
                co_return qhr::fail(std::move(pdu.error().error).context("read PDU"));
            }
            if (rdp::log::enabled()) {
                rdp::log::emit("Session PDU", "path",
                               pdu->first == PduKind::fast_path ? "fast" : "slow");
            }
            auto decoded = decode_session_pdu(pdu->first, pdu->second);
            if (!decoded) {
                co_return qhr::fail(std::move(decoded.error()).context("a viewer's PDU"));
            }
            if (std::holds_alternative<SessionShutdown>(*decoded)) {
                stopping = true;
                stop_output.cancel();
                // Wait here until the output has stopped and ends the session.
                asio::steady_timer idle(ex, std::chrono::hours(24));
                co_await idle.async_wait(as_tuple(asio::use_awaitable));
                co_return SessionEnd{true};
            }
            if (std::holds_alternative<SessionDisconnect>(*decoded)) {
                co_return SessionEnd{false};
            }
            if (auto* input = std::get_if<SessionInput>(&*decoded)) {
                std::lock_guard lock(input_lock_);
                for (const InputEvent& event : input->events) {
                    if (auto* key = std::get_if<KeyboardEvent>(&event)) {
                        config_.input->keyboard(*key);
                    } else {
                        config_.input->mouse(std::get<MouseEvent>(event));
                    }
                }
            }
        }
    };

    auto output_loop = [&]() -> asio::awaitable<Result<SessionEnd>> {
        Bytes pdus;
        ViewerPicture shown(settings);
        const auto band = bitmap_band_rows(settings);
        if (!band) {
            co_return qhr::fail(Error(band.error()).context("a bitmap update"));
        }
        std::unique_ptr<codec::MppcCompressor> bulk;
        if (settings.bulk_compression) {
            bulk = std::make_unique<codec::MppcCompressor>();
        }
        for (;;) {
            if (stopping) {
                co_return SessionEnd{true};
            }
            auto task =
                spawn_abandonable<std::optional<BitmapUpdate>>(ex, next_update_task, updates);
            bool cancelled = false;
            auto next = co_await (await_abandonable(std::move(task), cancelled) ||
                                  stop_output.async_wait(as_tuple(asio::use_awaitable)));
            if (next.index() == 1) {
                co_return SessionEnd{true};
            }
            auto& update = std::get<0>(next);
            if (cancelled) {
                co_return qhr::fail(cancelled_error());
            }
            if (!update) {
                co_return qhr::fail("the display's next update failed");
            }
            if (!*update) {
                co_return qhr::fail("the display's updates have ended");
            }
            // A band of tiles at a time: the PDUs of a whole screen are never
            // all held, and the buffer kept between updates stays a band's size.
            TileCounts tiles;
            std::size_t size = 0;
            for (std::size_t row = 0; row < (*update)->height; row += *band) {
                pdus.clear();
                auto encoded = encode_bitmap_band(**update, row, *band, settings, pdus, &tiles,
                                                  &shown, bulk.get());
                if (!encoded) {
                    co_return qhr::fail(std::move(encoded.error()).context("a bitmap update"));
                }
                size += pdus.size();
                auto sent = co_await framed.write_all(pdus);
                if (!sent) {
                    co_return qhr::fail(
                        std::move(sent.error().error).context("write a bitmap update"));
                }
            }
            if (rdp::log::enabled()) {
                const rdp::log::Field fields[] = {
                    {"size", std::to_string(size)},
                    {"planar_tiles", std::to_string(tiles.planar)},
                    {"uncompressed_tiles", std::to_string(tiles.uncompressed)},
                    {"unchanged_tiles", std::to_string(tiles.unchanged)}};
                rdp::log::emit("Send bitmap update", fields);
            }
            shown.sent(std::move(**update));
        }
    };

    auto ended = co_await (input_loop() || output_loop());
    auto& end = ended.index() == 0 ? std::get<0>(ended) : std::get<1>(ended);
    if (!end) {
        co_return qhr::fail(std::move(end.error()));
    }
    if (end->shutdown_requested) {
        out.clear();
        encode_disconnect_provider_ultimatum(out, RN_USER_REQUESTED);
        co_await framed.write_all(out);
    }
    co_return Result<void>{};
}

} // namespace rdp
