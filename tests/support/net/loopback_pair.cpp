/*
 * Opens a host endpoint on port 0, reads back the port it got, dials that over loopback and hands
 * out both ends together with the endpoint.
 */
#include "support/net/loopback_pair.h"

#include <asio/ip/address_v4.hpp>

namespace quorvane::net::test {

asio::awaitable<Result<LoopbackPair>> connect_loopback_pair(asio::any_io_executor executor) {
    return connect_loopback_pair(std::move(executor),
                                 [](const SocketAddress& host) { return host; });
}

asio::awaitable<Result<LoopbackPair>> connect_loopback_pair(
    asio::any_io_executor executor, std::function<SocketAddress(const SocketAddress&)> route) {
    auto opened = open_host_endpoint(executor, 0, false);
    std::shared_ptr<SocketEndpoint> endpoint = QV_CO_TRY(std::move(opened));
    const auto port = QV_CO_TRY(endpoint->local_addr()).port();
    Result<PeerConnection> dialled =
        co_await connect_peer(route(SocketAddress(asio::ip::address_v4::loopback(), port)));
    PeerConnection viewer = QV_CO_TRY(std::move(dialled));
    Result<Connection> accepted = co_await endpoint->endpoint.accept();
    Connection host = QV_CO_TRY(std::move(accepted));
    host.open_receive_windows();
    co_return LoopbackPair{std::move(endpoint), std::move(viewer), std::move(host)};
}

}  // namespace quorvane::net::test
