// Route probes: one status question per relay server, all at once, taken as they finish.
// Dropping the set abandons the probes still running, which closes their connections.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "net/rendezvous/completion_set.h"
#include "net/rendezvous/route_exchange.h"

namespace quorvane::net::rendezvous {

struct RouteProbe {
    quorvane::net::SocketAddress server;
    // The host numbers to ask that server about.
    std::vector<uint64_t> ids;
};

struct ProbeOutcome {
    quorvane::net::SocketAddress server;
    Result<RouteAnswer> result;
};

class ProbeSet {
  public:
    // Starts every probe at once: `GetStatus` with its ids, through `exchange`.
    ProbeSet(asio::any_io_executor executor, const RouteExchange& exchange,
             std::vector<RouteProbe> probes);

    // The next finished probe's outcome; nothing once every probe has been taken.
    asio::awaitable<std::optional<ProbeOutcome>> poll_probe_set() { return set_.next(); }
    bool exhausted() const { return set_.empty(); }

  private:
    CompletionSet<ProbeOutcome> set_;
};

}  // namespace quorvane::net::rendezvous
