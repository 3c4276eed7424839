/*
 * Dials a peer on a client endpoint made for that one call: it binds the endpoint, starts the
 * connection, waits for the handshake and returns both together, so the caller owns the endpoint
 * under its connection.
 */
#include "net/connect.h"

#include <fmt/format.h>
#include <asio/this_coro.hpp>

namespace quorvane::net {

asio::awaitable<Result<PeerConnection>> connect_peer(SocketAddress address) {
    auto executor = co_await asio::this_coro::executor;
    auto endpoint = bind_endpoint(executor, address.address().is_v6());
    if (!endpoint) {
        co_return fail(std::move(endpoint).error());
    }
    // These steps share one inner coroutine so that a failure in any of them gets the same context
    // below; a failed bind has already returned without it. Capturing by reference holds because
    // the coroutine is awaited while this frame is alive.
    auto attempt = [&]() -> asio::awaitable<Result<Connection>> {
        auto crypto = client_crypto_config({std::string(kPeerAlpn)});
        if (!crypto) {
            co_return fail(std::move(crypto).error());
        }
        const ClientConfig config{std::move(*crypto), peer_transport_config()};
        auto connecting = endpoint_connect(endpoint->endpoint, config, address);
        if (!connecting) {
            co_return fail(std::move(connecting).error());
        }
        co_return co_await connecting->established();
    };
    auto connection = co_await attempt();
    if (!connection) {
        // The endpoint goes with its tunnels when this frame ends.
        co_return fail(std::move(connection)
                           .error()
                           .context(fmt::format("не удалось подключиться к {}", address)));
    }
    // Both travel together, since destroying the endpoint ends its connections.
    co_return PeerConnection{std::move(*endpoint), std::move(*connection)};
}

Result<Connecting> endpoint_connect(const quic::Endpoint& endpoint, const ClientConfig& config,
                                    const SocketAddress& address) {
    return endpoint.connect(config, address, kServerName);
}

std::optional<std::vector<uint8_t>> peer_certificate(const Connection& connection) {
    return connection.peer_certificate();
}

}  // namespace quorvane::net
