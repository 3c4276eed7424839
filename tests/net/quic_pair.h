// Two QUIC endpoints of one process over loopback, and the bytes tests send.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "async_test.h"
#include "net/endpoint.h"

namespace quorvane::net::test {

// Bytes that differ at every offset, so a misplaced piece shows.
std::vector<uint8_t> pattern(size_t size, uint8_t seed);

// A listening endpoint with the given transport settings (the peer settings
// when none are given) and a certificate made for it.
Result<std::shared_ptr<SocketEndpoint>> open_server(
    asio::any_io_executor executor, std::shared_ptr<const TransportConfig> transport,
    std::vector<std::string> alpn = {"quorvane/1"});
ClientConfig client_config(std::shared_ptr<const TransportConfig> transport,
                           std::vector<std::string> alpn = {"quorvane/1"});
SocketAddress loopback(uint16_t port);

struct ConnectedPair {
    SocketEndpoint client_endpoint;
    Connection client;
    Connection server;
};

// A client endpoint connected to `server`, and the server's side of it.
asio::awaitable<Result<ConnectedPair>> connect_pair(SocketEndpoint& server,
                                                    const ClientConfig& config);

// One message each way: both sides then hold each other's 1-RTT keys for sure, so a close
// travels as the application's close.
asio::awaitable<bool> exchange_ping(const Connection& client, const Connection& server);

}  // namespace quorvane::net::test
