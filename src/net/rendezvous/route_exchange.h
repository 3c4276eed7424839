// One question to one ID server and its answer with the round trip, as route measurement
// asks it. Production binds the process's endpoint to the one-shot exchange; tests give a
// scripted function instead.
#pragma once

#include <cstdint>
#include <functional>

#include <asio/awaitable.hpp>

#include "common/error.h"
#include "net/socket_address.h"
#include "proto/rv_messages.h"

namespace quorvane::net::rendezvous {

struct RouteAnswer {
    quorvane::proto::RvServerMessage message;
    uint64_t rtt_us = 0;
};

using RouteExchange = std::function<asio::awaitable<Result<RouteAnswer>>(
    quorvane::net::SocketAddress server, quorvane::proto::RvClientMessage message)>;

}  // namespace quorvane::net::rendezvous
