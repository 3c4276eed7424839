// Route measurement: through which ID servers and relay servers a host can be reached, and
// how long the round trip through each is. Every question goes to its server on a short
// connection of its own (the exchange); the answers are merged, cached and probed here.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include <asio/awaitable.hpp>

#include "common/error.h"
#include "net/rendezvous/route_cache.h"
#include "net/rendezvous/route_exchange.h"
#include "net/rendezvous/route_order.h"

namespace quorvane::net::rendezvous {

// What the measurement asks with, and its waits; tests script the servers and shorten them.
// Questions that run on after their caller stopped waiting keep a copy of it; `cache` must
// outlive them (the process's own table, or one a test keeps for its whole run).
struct RouteQueries {
    RouteExchange exchange;
    // The servers that stand for a configured one, the configured one first.
    std::function<std::vector<quorvane::net::SocketAddress>(const quorvane::net::SocketAddress&)>
        pool;
    RouteCache* cache = &route_cache();
    // How long the probes are still waited for after the first route was measured.
    std::chrono::milliseconds extra_wait{500};
};

// The pool of the built-in servers (`builtin_servers`).
std::vector<quorvane::net::SocketAddress> builtin_pool(const quorvane::net::SocketAddress& server);

// Hosts kept from one answer, and routes kept per host from one answer or a merge.
inline constexpr size_t kRouteHostsPerAnswer = 64;
inline constexpr size_t kRoutesPerHost = 8;
// Servers probed at once, and host numbers asked of one of them.
inline constexpr size_t kProbedServers = 8;
inline constexpr size_t kIdsPerProbe = 64;
// A fastest route slower than this is measured once more.
inline constexpr uint64_t kSlowFirstRouteUs = 500'000;

using MeasuredHosts = std::map<uint64_t, std::vector<MeasuredRoute>>;

// One server's routes for `ids`, with the viewer's round trip to it added to each host's
// relay round trip; the cached routes stand in when the server does not answer.
asio::awaitable<Result<std::vector<quorvane::proto::HostRoutes>>> fetch_routes_from_server(
    const RouteQueries& queries, quorvane::net::SocketAddress server, std::vector<uint64_t> ids);

// The answers of the pool's servers merged into one record per asked host.
asio::awaitable<Result<std::vector<quorvane::proto::HostRoutes>>> collect_host_routes(
    const RouteQueries& queries, quorvane::net::SocketAddress server, std::vector<uint64_t> ids);

// Every route of `hosts` measured at once; per host ID its routes, fastest first.
asio::awaitable<MeasuredHosts> probe_routes_concurrently(
    const RouteQueries& queries, quorvane::net::SocketAddress primary,
    std::vector<quorvane::proto::HostRoutes> hosts);

// The routes of one host, fastest first; measured twice when the fastest is slow.
asio::awaitable<Result<std::vector<MeasuredRoute>>> measure_routes(
    const RouteQueries& queries, quorvane::net::SocketAddress server, uint64_t id);

// The hosts' statuses from `hosts` and their measurement: online with the fastest round trip
// where a route was measured, otherwise as the servers reported them.
std::vector<quorvane::proto::HostStatus> host_statuses(
    const std::vector<quorvane::proto::HostRoutes>& hosts, const MeasuredHosts& measured);

}  // namespace quorvane::net::rendezvous
