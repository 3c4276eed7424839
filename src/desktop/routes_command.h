// The `routes` command: measures the routes from this PC to a computer through the ID
// servers and prints them, fastest first.
#pragma once

#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "common/error.h"
#include "desktop/command_line.h"
#include "net/rendezvous/route_order.h"

namespace quorvane::dispatch {

// One line per route ("addr  ≈N мс", the first followed by "  — предпочтительный"), or the
// line saying that there is none; each ends with a line feed.
std::string route_lines(const std::vector<net::rendezvous::MeasuredRoute>& routes);

// Prints the routes to the computer named by the second argument; a computer without
// routes is no error.
asio::awaitable<Status> routes_command(command_line::Arguments args, std::string server);

}  // namespace quorvane::dispatch
