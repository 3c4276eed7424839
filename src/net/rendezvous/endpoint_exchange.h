// Route questions asked through a real endpoint: each one a one-shot exchange on a
// connection of its own.
#pragma once

#include <memory>

#include "net/endpoint.h"
#include "net/rendezvous/exchange_once.h"
#include "net/rendezvous/route_exchange.h"

namespace quorvane::net::rendezvous {

// The endpoint stays alive as long as the function and every question it started.
RouteExchange exchange_through(std::shared_ptr<const quorvane::net::SocketEndpoint> endpoint,
                               quorvane::net::rendezvous::ExchangeLimits limits = {});

}  // namespace quorvane::net::rendezvous
