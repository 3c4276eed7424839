/*
 * Runs the command from argument check to printed table: it binds an endpoint, resolves the
 * server, measures the routes through both and formats the result. Each step needs the one before,
 * and the first failure ends the coroutine with its error before anything is printed.
 */
#include "desktop/routes_command.h"

#include <cstdio>
#include <memory>

#include <fmt/core.h>
#include <asio/this_coro.hpp>

#include "net/endpoint.h"
#include "net/rendezvous/endpoint_exchange.h"
#include "net/rendezvous/resolve_server_addr.h"
#include "net/rendezvous/route_measurement.h"
#include "proto/device_id.h"

namespace quorvane::dispatch {

std::string route_lines(const std::vector<net::rendezvous::MeasuredRoute>& routes) {
    if (routes.empty()) {
        return "Компьютер не в сети или нет доступных маршрутов\n";
    }
    std::string out;
    // The first entry is marked as preferred by position alone, so the caller must pass the routes
    // already in order.
    for (size_t i = 0; i < routes.size(); ++i) {
        const uint64_t rtt = routes[i].rtt_us;
        // Rounds up to whole milliseconds, so a route under one millisecond does not show as 0:
        // 1200 µs gives 2, 300 µs gives 1, and 2000 µs stays 2.
        const uint64_t ms = rtt / 1000 + (rtt % 1000 != 0 ? 1 : 0);
        out += fmt::format("{}  ≈{} мс{}\n", quorvane::proto::socket_addr_text(routes[i].server),
                           ms, i == 0 ? "  — предпочтительный" : "");
    }
    return out;
}

asio::awaitable<Status> routes_command(command_line::Arguments args, std::string server) {
    // Both argument checks come before the endpoint is opened, so a mistyped ID costs no network
    // traffic.
    if (args.size() < 2) {
        co_return fail("укажите ID компьютера");
    }
    const auto id = quorvane::proto::parse_device_id(args[1]);
    if (!id) {
        co_return fail("нужен ID из девяти цифр");
    }
    auto executor = co_await asio::this_coro::executor;
    auto opened = quorvane::net::bind_endpoint(executor, false);
    if (!opened) {
        co_return fail(std::move(opened).error());
    }
    // Released, with its tunnels, when this frame ends, on every path.
    auto endpoint = std::make_shared<quorvane::net::SocketEndpoint>(std::move(*opened));
    auto resolving = quorvane::net::rendezvous::resolve_server_addr(server);
    auto address = co_await std::move(resolving);
    if (!address) {
        co_return fail(std::move(address).error());
    }
    net::rendezvous::RouteQueries queries;
    queries.exchange = net::rendezvous::exchange_through(endpoint);
    queries.pool = net::rendezvous::builtin_pool;
    auto measuring = net::rendezvous::measure_routes(queries, *address, *id);
    auto routes = co_await std::move(measuring);
    if (!routes) {
        co_return fail(std::move(routes).error());
    }
    // An empty list is formatted as well and ends in success.
    const std::string lines = route_lines(*routes);
    (void)std::fwrite(lines.data(), 1, lines.size(), stdout);
    (void)std::fflush(stdout);
    co_return Status{};
}

}  // namespace quorvane::dispatch
