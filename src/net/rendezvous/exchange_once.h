// One question to an ID server on a connection of its own: the server's health, a host's
// status or routes, whether it brokers wake. The connection lives for that one exchange.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include <asio/awaitable.hpp>

#include "net/endpoint.h"
#include "net/rendezvous_connection.h"
#include "proto/rv_messages.h"

namespace quorvane::net::rendezvous {

// The reason every connection of a one-shot exchange is closed with (code 0).
inline constexpr std::string_view kProbeDoneReason = "route probe done";

// The time limits of `rv_exchange_once`; tests shorten them.
struct ExchangeLimits {
    // For the whole exchange: connection, stream, request and answer.
    std::chrono::milliseconds deadline{5'000};
    ServerConnectLimits connect;
};

struct ExchangeAnswer {
    quorvane::proto::RvServerMessage message;
    // From writing the request to the decoded answer.
    uint64_t rtt_us = 0;
};

// Connects to `server`, sends `message` on a new stream and reads one answer, all within
// the deadline ("сервер не ответил на проверку маршрутов" otherwise). Every connection it
// opened is closed with code 0 and "route probe done", on every path, cancellation included.
asio::awaitable<Result<ExchangeAnswer>> rv_exchange_once(const SocketEndpoint& endpoint,
                                                         SocketAddress server,
                                                         quorvane::proto::RvClientMessage message,
                                                         ExchangeLimits limits = {});

// Closes the connection of an exchange that is given up.
void close_probe_connection(const Connection& connection);

// Whole microseconds from `start` to `end`: 0 when the clock reads earlier than the start.
uint64_t elapsed_us(quorvane::MonotonicInstant start, quorvane::MonotonicInstant end);

}  // namespace quorvane::net::rendezvous
