/*
 * Turns an endpoint and its limits into a function that puts one question to one server: each call
 * starts a coroutine that runs the one-shot exchange and repacks the answer and its round-trip
 * time, or passes the error on.
 */
#include "net/rendezvous/endpoint_exchange.h"

namespace quorvane::net::rendezvous {
namespace {

// Takes the shared pointer by value, so the coroutine's frame keeps alive the endpoint that the
// exchange uses by reference.
asio::awaitable<Result<RouteAnswer>> ask(
    std::shared_ptr<const quorvane::net::SocketEndpoint> endpoint,
    quorvane::net::rendezvous::ExchangeLimits limits, quorvane::net::SocketAddress server,
    quorvane::proto::RvClientMessage message) {
    auto asking =
        quorvane::net::rendezvous::rv_exchange_once(*endpoint, server, std::move(message), limits);
    auto answer = co_await std::move(asking);
    if (!answer) {
        co_return fail(std::move(answer).error());
    }
    co_return RouteAnswer{std::move(answer->message), answer->rtt_us};
}

}  // namespace

RouteExchange exchange_through(std::shared_ptr<const quorvane::net::SocketEndpoint> endpoint,
                               quorvane::net::rendezvous::ExchangeLimits limits) {
    return [endpoint = std::move(endpoint), limits](quorvane::net::SocketAddress server,
                                                    quorvane::proto::RvClientMessage message) {
        return ask(endpoint, limits, server, std::move(message));
    };
}

}  // namespace quorvane::net::rendezvous
