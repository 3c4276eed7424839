/*
 * Accepts viewers and carries each connection from the login gate to its end. listen_viewers
 * publishes the listening address, then starts one detached serve_connection per accepted
 * connection, so a slow login does not hold up the next viewer. serve_connection needs a gate
 * place before it runs the session; a session that fails is closed and then logged. Listening ends
 * with success when the endpoint closes.
 */
#include "desktop/host/listener.h"

#include <atomic>

#include <asio/this_coro.hpp>

#include "common/log.h"
#include "common/runtime/task.h"
#include "desktop/host/login.h"
#include "desktop/host/viewer_session.h"
#include "proto/socket_addr.h"

namespace quorvane::host {
namespace {

constexpr std::string_view kTarget = "quorvane::host";

// Session numbers: the stable identifier of a connection within this process.
uint64_t next_session_number() {
    // Atomic, so concurrent callers get different numbers; the first is 1.
    static std::atomic<uint64_t> counter{0};
    return ++counter;
}

}  // namespace

asio::awaitable<void> serve_connection(quorvane::net::Connection connection,
                                       std::shared_ptr<HostState> state,
                                       std::shared_ptr<const HostServices> services) {
    const auto peer = connection.remote_address();
    const auto give_up = turn_away_when_given_up(connection, state);
    std::optional<GatePlace> place;
    // Tried in order: an ordinary place, with a longest wait worked out from the viewer's login
    // deadline, then a place to prove a known device. When both are refused the connection is
    // closed and no session number is used up.
    if (auto pass = state->login_gate.enter(
            peer.address(), give_up,
            longest_attempt_wait(services->timings.viewer_login_deadline))) {
        place.emplace(std::move(*pass));
    } else if (auto proving = state->login_gate.enter_to_prove(peer.address(), give_up)) {
        // No place: its viewer may still show a known device.
        place.emplace(std::move(*proving));
    } else {
        connection.close(kSessionFailedCode, kTooManyLoginsText);
        warn_failed_session(*state, peer, kTooManyLoginsText);
        co_return;
    }
    // The session takes over the gate place; `connection` stays in this frame, since a failed
    // session is closed through it below.
    auto result = co_await run_viewer_session(connection, state, services, next_session_number(),
                                              std::move(*place));
    if (result) {
        co_return;
    }
    co_await close_failed_session(connection, *state, result.error());
    warn_failed_session(*state, peer, result.error().full());
}

asio::awaitable<Status> listen_viewers(std::shared_ptr<quorvane::net::SocketEndpoint> endpoint,
                                       std::shared_ptr<HostState> state,
                                       std::shared_ptr<const HostServices> services) {
    auto local = endpoint->local_addr();
    if (!local) {
        co_return fail(std::move(local).error());
    }
    log_info(kTarget, "жду подключений на UDP {}", quorvane::proto::socket_addr_text(*local));
    // The lock lives until the end of this statement; repaint_host_state takes the same one, so it
    // must be gone by then.
    state->status.lock()->listen_addr = *local;
    repaint_host_state(*state);

    // A failed handshake never reaches `accept`; the endpoint tells of it here.
    endpoint->endpoint.on_failed_handshake(
        [state](const quorvane::net::SocketAddress& peer, const Error& error) {
            warn_failed_session(*state, peer, error.full());
        });
    auto executor = co_await asio::this_coro::executor;
    for (;;) {
        auto accepted = co_await endpoint->endpoint.accept();
        if (!accepted) {
            // The endpoint closed: no more viewers come.
            co_return Status{};
        }
        spawn(executor, serve_connection(std::move(*accepted), state, services)).detach();
    }
}

}  // namespace quorvane::host
