/*
 * Resolves the server text, opens a new socket endpoint of matching IP family, asks through it for
 * the routes of the given IDs, measures the returned routes, and builds statuses from both
 * results. Resolving, binding and collecting can each end the call with their own error, and then
 * the later steps do not run. Measuring has no failure exit here, so once the routes are collected
 * the caller gets statuses.
 */
#include "net/rendezvous/probe_host_routes.h"

#include <memory>

#include <asio/this_coro.hpp>

#include "net/endpoint.h"
#include "net/rendezvous/endpoint_exchange.h"
#include "net/rendezvous/resolve_server_addr.h"
#include "net/rendezvous/route_measurement.h"

namespace quorvane::net::rendezvous {

asio::awaitable<Result<std::vector<quorvane::proto::HostStatus>>> probe_host_routes(
    std::string server, std::vector<uint64_t> ids) {
    auto resolving = quorvane::net::rendezvous::resolve_server_addr(std::move(server));
    auto address = co_await std::move(resolving);
    if (!address) {
        co_return fail(std::move(address).error());
    }
    auto executor = co_await asio::this_coro::executor;
    auto opened = quorvane::net::bind_endpoint(executor, address->address().is_v6());
    if (!opened) {
        co_return fail(std::move(opened).error());
    }
    // Released with its tunnels when this frame ends, on every path.
    auto endpoint = std::make_shared<quorvane::net::SocketEndpoint>(std::move(*opened));
    RouteQueries queries;
    queries.exchange = exchange_through(endpoint);
    queries.pool = builtin_pool;
    auto collecting = collect_host_routes(queries, *address, std::move(ids));
    auto hosts = co_await std::move(collecting);
    if (!hosts) {
        co_return fail(std::move(hosts).error());
    }
    // Works on the collected hosts rather than the asked IDs, since `ids` was moved away above.
    auto probing = probe_routes_concurrently(queries, *address, *hosts);
    auto measured = co_await std::move(probing);
    co_return host_statuses(*hosts, measured);
}

}  // namespace quorvane::net::rendezvous
