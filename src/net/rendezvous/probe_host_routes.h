// Presence of hosts by ID through the ID servers: each host's status with its best measured
// round trip. Every call has an endpoint of its own, released with its tunnels at the end.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "common/error.h"
#include "proto/rv_messages.h"

namespace quorvane::net::rendezvous {

asio::awaitable<Result<std::vector<quorvane::proto::HostStatus>>> probe_host_routes(
    std::string server, std::vector<uint64_t> ids);

}  // namespace quorvane::net::rendezvous
