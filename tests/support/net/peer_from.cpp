#include "support/net/peer_from.h"

#include <asio/this_coro.hpp>

namespace quorvane::net::test {

asio::awaitable<Result<PeerConnection>> connect_peer_from(asio::ip::address source,
                                                          SocketAddress server) {
    auto executor = co_await asio::this_coro::executor;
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
    co_return PeerConnection{std::move(*endpoint), std::move(*connection)};
}

}  // namespace quorvane::net::test
