// A viewer's road from a device ID to a QUIC connection with the host: measure the routes,
// ask the ID servers (fastest route first, 200 ms apart) to connect it to the host, dial the
// host's addresses at once and the path relayed through the server a little later, and keep
// the first connection that completes together with the conversation with that server.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "common/error.h"
#include "net/endpoint.h"
#include "net/rendezvous/route_exchange.h"
#include "net/rendezvous/route_order.h"
#include "net/rendezvous_connection.h"

namespace quorvane::net::rendezvous {

// The host addresses of one `Target` that are dialled; the rest are left out.
inline constexpr size_t kMostDirectDials = 16;

// The waits of a search; tests shorten them.
struct LocateLimits {
    // Between the starts of two attempts.
    std::chrono::milliseconds stagger{200};
    // For the connection to one server.
    std::chrono::milliseconds server_connect{10'000};
    // For the server's answer to `Connect`.
    std::chrono::milliseconds server_answer{10'000};
    // Before the relayed dial when there are direct addresses to dial.
    std::chrono::milliseconds relay_delay{800};
    // For one of an attempt's dials to connect.
    std::chrono::milliseconds dial_wait{10'000};
    quorvane::net::ServerConnectLimits connect;
};

struct LocateSettings {
    // The ID-server trust anchors (PEM).
    std::string anchors;
    LocateLimits limits;
    // Route measurement's questions; none: the pool's servers alone are tried.
    RouteExchange exchange;
    // The servers that stand for the configured one, the configured one first.
    std::function<std::vector<quorvane::net::SocketAddress>(const quorvane::net::SocketAddress&)>
        pool;
};

// The conversation with the ID server that found the host, open for as long as the viewer's
// connection lasts. Releasing it closes the connection with code 0 and "viewer stopped".
class ServerLink {
  public:
    ServerLink(quorvane::net::SocketAddress server, quorvane::net::Connection connection,
               quorvane::net::BiStream stream)
        : server_(server), connection_(std::move(connection)), stream_(std::move(stream)) {}
    ServerLink(ServerLink&& other) noexcept;
    ServerLink& operator=(ServerLink&& other) noexcept;
    ServerLink(const ServerLink&) = delete;
    ServerLink& operator=(const ServerLink&) = delete;
    ~ServerLink();

    const quorvane::net::SocketAddress& server() const { return server_; }
    const quorvane::net::Connection& connection() const { return connection_; }

  private:
    void close();

    quorvane::net::SocketAddress server_;
    quorvane::net::Connection connection_;
    quorvane::net::BiStream stream_;
};

struct LocatedHost {
    quorvane::net::Connection connection;
    RouteTarget route;
    ServerLink link;
};

// A candidate server with the host's number there.
using Candidate = MeasuredRoute;

// The candidates: the measured routes in order, then every pool server not among them with
// the device ID, unmeasured; those through `last_relay_server` moved behind all others.
std::vector<Candidate> order_candidates(
    std::vector<MeasuredRoute> measured, const std::vector<quorvane::net::SocketAddress>& pool,
    uint64_t id, const std::optional<quorvane::net::SocketAddress>& last_relay_server);

// Finds the host with device ID `id` through `server` and its pool. Dropping it cancels every
// attempt and dial it started.
asio::awaitable<Result<LocatedHost>> locate_host(
    std::shared_ptr<quorvane::net::SocketEndpoint> endpoint, quorvane::net::SocketAddress server,
    std::optional<quorvane::net::SocketAddress> last_relay_server, uint64_t id, bool allow_direct,
    const LocateSettings& settings);

// One attempt: ask `candidate`'s server to connect this viewer to the host, then dial.
asio::awaitable<Result<LocatedHost>> connect_via_server(
    std::shared_ptr<quorvane::net::SocketEndpoint> endpoint, Candidate candidate, bool allow_direct,
    size_t position, const LocateSettings& settings);

// A QUIC connection with the peer ALPN to `address` on the shared endpoint.
asio::awaitable<Result<quorvane::net::Connection>> connect_peer_quic(
    std::shared_ptr<quorvane::net::SocketEndpoint> endpoint, quorvane::net::SocketAddress address);

}  // namespace quorvane::net::rendezvous
