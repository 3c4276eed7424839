/*
 * Compares and prints server addresses and puts measured routes in order. Both ordering functions
 * work in place and are stable, so sort_measured_routes followed by sort_routes_preferred_first
 * leaves the preferred server's routes in front and each group still fastest first; the reverse
 * order would lose the preference.
 */
#include "net/rendezvous/route_order.h"

#include <netinet/in.h>

#include <algorithm>

#include <fmt/core.h>

namespace quorvane::net::rendezvous {

bool same_socket_address(const quorvane::net::SocketAddress& a,
                         const quorvane::net::SocketAddress& b) {
    if (!(a == b)) {
        return false;
    }
    // Flow information exists only in IPv6, and the casts below are valid only for a sockaddr_in6.
    if (!a.address().is_v6()) {
        return true;
    }
    // The endpoint's own comparison leaves the flow information out.
    const auto* a6 = reinterpret_cast<const sockaddr_in6*>(a.data());
    const auto* b6 = reinterpret_cast<const sockaddr_in6*>(b.data());
    return a6->sin6_flowinfo == b6->sin6_flowinfo;
}

std::string route_address_text(const quorvane::net::SocketAddress& address) {
    if (!address.address().is_v6()) {
        return fmt::format("{}:{}", address.address().to_string(), address.port());
    }
    auto v6 = address.address().to_v6();
    const unsigned long scope = v6.scope_id();
    // With the scope cleared, to_string cannot add it in its own form, possibly an interface name;
    // the number is written separately below.
    v6.scope_id(0);
    if (scope == 0) {
        return fmt::format("[{}]:{}", v6.to_string(), address.port());
    }
    return fmt::format("[{}%{}]:{}", v6.to_string(), scope, address.port());
}

std::string describe_route_target(const RouteTarget& target) {
    if (const auto* direct = std::get_if<RouteTarget::Direct>(&target.value)) {
        return fmt::format("напрямую ({})", route_address_text(direct->address));
    }
    return "через сервер";
}

void sort_measured_routes(std::vector<MeasuredRoute>& routes) {
    std::stable_sort(
        routes.begin(), routes.end(),
        [](const MeasuredRoute& a, const MeasuredRoute& b) { return a.rtt_us < b.rtt_us; });
}

void sort_routes_preferred_first(std::vector<MeasuredRoute>& routes,
                                 const quorvane::net::SocketAddress& preferred) {
    std::stable_partition(routes.begin(), routes.end(), [&](const MeasuredRoute& route) {
        return same_socket_address(route.server, preferred);
    });
}

}  // namespace quorvane::net::rendezvous
