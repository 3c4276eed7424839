// Measured routes to a host and their order, and the text that names the way a connection
// reached the host.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <variant>
#include <vector>

#include "net/socket_address.h"

namespace quorvane::net::rendezvous {

// The round trip of a route that was not measured; it sorts after every measured one.
inline constexpr uint64_t kUnmeasuredRtt = std::numeric_limits<uint64_t>::max();

// One way to reach a host through an ID server or a relay server.
struct MeasuredRoute {
    // The server to ask.
    quorvane::net::SocketAddress server;
    // The host's number there: the device ID on its own servers, the relay's number on a relay.
    uint64_t id = 0;
    // Estimated round trip viewer → server → host.
    uint64_t rtt_us = kUnmeasuredRtt;
    bool operator==(const MeasuredRoute&) const = default;
};

// Which path a viewer's connection to a host took.
struct RouteTarget {
    struct Direct {
        quorvane::net::SocketAddress address;
        bool operator==(const Direct&) const = default;
    };
    struct ViaServer {
        bool operator==(const ViaServer&) const = default;
    };
    std::variant<Direct, ViaServer> value;
    bool operator==(const RouteTarget&) const = default;

    bool is_direct() const { return std::holds_alternative<Direct>(value); }
};

// Whether two socket addresses are the same in every part: family, address, port, and for
// IPv6 the flow information and the scope as well.
bool same_socket_address(const quorvane::net::SocketAddress& a,
                         const quorvane::net::SocketAddress& b);

// The socket address with an IPv6 scope written as its number ("[fe80::1%3]:5").
std::string route_address_text(const quorvane::net::SocketAddress& address);

// "через сервер", or "напрямую (address)".
std::string describe_route_target(const RouteTarget& target);

// Fastest first; equal round trips keep the order in which they were recorded.
void sort_measured_routes(std::vector<MeasuredRoute>& routes);

// Routes through `preferred` first, each group in its input order.
void sort_routes_preferred_first(std::vector<MeasuredRoute>& routes,
                                 const quorvane::net::SocketAddress& preferred);

}  // namespace quorvane::net::rendezvous
