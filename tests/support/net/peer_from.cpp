/*
 * Builds a viewer's connection in three layers, each using the one before: a QUIC connection from
 * a chosen source address, the same with a control stream open, and a whole login over that
 * stream. A failure at one step is returned at once as that step's error, and the objects made so
 * far are released on the way out.
 */
#include "support/net/peer_from.h"

#include <asio/this_coro.hpp>

#include "common/runtime/timeout.h"

namespace quorvane::net::test {

asio::awaitable<Result<PeerConnection>> connect_peer_from(asio::ip::address source,
                                                          SocketAddress server) {
    auto executor = co_await asio::this_coro::executor;
    // Port 0 lets the kernel pick a free one, so several viewers can share one source address.
    auto endpoint = open_endpoint(executor, SocketAddress(source, 0), std::nullopt);
    if (!endpoint) {
        co_return fail(std::move(endpoint).error());
    }
    auto crypto = client_crypto_config({std::string(kPeerAlpn)});
    if (!crypto) {
        co_return fail(std::move(crypto).error());
    }
    auto connecting = endpoint_connect(
        endpoint->endpoint, ClientConfig{std::move(*crypto), peer_transport_config()}, server);
    if (!connecting) {
        co_return fail(std::move(connecting).error());
    }
    auto connection = co_await connecting->established();
    if (!connection) {
        co_return fail(std::move(connection).error());
    }
    // The endpoint owns the socket the connection runs on, so both are handed to the caller
    // together.
    co_return PeerConnection{std::move(*endpoint), std::move(*connection)};
}

asio::awaitable<Result<ControlFrom>> open_control_from(asio::ip::address source,
                                                       SocketAddress server) {
    auto peer = co_await connect_peer_from(source, server);
    if (!peer) {
        co_return fail(std::move(peer).error());
    }
    auto control = co_await peer->connection.open_bi();
    if (!control) {
        co_return fail(std::move(control).error());
    }
    co_return ControlFrom{std::move(*peer), std::move(*control)};
}

// `password` is taken by value and so lives in the coroutine's frame across its suspensions.
// `identity` is only a pointer: what it points to must outlive the awaited login.
asio::awaitable<Status> log_in_from(asio::ip::address source, SocketAddress server,
                                    std::string password, const ViewerIdentity* identity) {
    auto opened = co_await open_control_from(source, server);
    if (!opened) {
        co_return fail(std::move(opened).error());
    }
    auto& peer = opened->peer;
    auto& control = opened->control;
    auto info = co_await with_timeout(
        authenticate_viewer(peer.connection, control.send, control.recv, password, identity),
        kViewerLoginDeadline);
    // Closed before the result is looked at, so that a refused or timed out login leaves no
    // connection open either.
    peer.connection.close(0, "");
    if (!info) {
        co_return fail(std::move(info).error());
    }
    co_return Status{};
}

}  // namespace quorvane::net::test
