// A viewer's and a host's end of one QUIC connection over loopback, the host's end trusted as
// after a login (its receive windows open), for tests of what runs on a session connection.
#pragma once

#include <functional>
#include <memory>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "net/connect.h"
#include "net/endpoint.h"

namespace quorvane::net::test {

struct LoopbackPair {
    std::shared_ptr<SocketEndpoint> host_endpoint;
    PeerConnection viewer;
    Connection host;
};

asio::awaitable<Result<LoopbackPair>> connect_loopback_pair(asio::any_io_executor executor);
// The same, the viewer dialling the address `route` gives for the host's (a link between them).
asio::awaitable<Result<LoopbackPair>> connect_loopback_pair(
    asio::any_io_executor executor, std::function<SocketAddress(const SocketAddress&)> route);

}  // namespace quorvane::net::test
