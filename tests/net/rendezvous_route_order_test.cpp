// Measured routes in order, the preferred server first, and the texts that name a route.
#include <gtest/gtest.h>

#include <vector>

#include "net/rendezvous/route_order.h"

namespace quorvane::net::rendezvous {
namespace {

using quorvane::net::SocketAddress;

SocketAddress v4(const char* text, uint16_t port) {
    return SocketAddress(asio::ip::make_address_v4(text), port);
}

// The scope is set apart from the text, so two addresses can differ in nothing else.
SocketAddress v6(const char* text, uint16_t port, unsigned long scope) {
    auto address = asio::ip::make_address_v6(text);
    address.scope_id(scope);
    return SocketAddress(address, port);
}

TEST(RouteOrder, FastestFirstAndStable) {
    std::vector<MeasuredRoute> routes{{v4("127.0.0.1", 1), 1, kUnmeasuredRtt},
                                      {v4("127.0.0.2", 1), 2, 500},
                                      {v4("127.0.0.3", 1), 3, 40},
                                      {v4("127.0.0.4", 1), 4, 500}};
    sort_measured_routes(routes);
    std::vector<uint64_t> ids;
    for (const auto& route : routes) {
        ids.push_back(route.id);
    }
    // The unmeasured route goes last although it was listed first. Routes 2 and 4 tie at 500 and
    // keep their order.
    EXPECT_EQ(ids, (std::vector<uint64_t>{3, 2, 4, 1}));
}

TEST(RouteOrder, PreferredServerMovesToTheFrontKeepingOrder) {
    const auto preferred = v4("127.0.0.3", 1);
    std::vector<MeasuredRoute> routes{{v4("127.0.0.1", 1), 1, 10},
                                      {preferred, 2, 20},
                                      {v4("127.0.0.2", 1), 3, 30},
                                      {preferred, 4, 40},
                                      {v4("127.0.0.3", 2), 5, 50}};
    sort_routes_preferred_first(routes, preferred);
    std::vector<uint64_t> ids;
    for (const auto& route : routes) {
        ids.push_back(route.id);
    }
    // Both routes of the preferred server move up, 2 before 4, and the rest keep their order.
    // Route 5 has the same IP address but another port, so it is not preferred.
    EXPECT_EQ(ids, (std::vector<uint64_t>{2, 4, 1, 3, 5}));
}

TEST(RouteOrder, AnIpv6ScopeIsPartOfTheAddress) {
    const auto scoped = v6("fe80::1", 7, 3);
    EXPECT_FALSE(same_socket_address(scoped, v6("fe80::1", 7, 0)));
    EXPECT_TRUE(same_socket_address(scoped, v6("fe80::1", 7, 3)));
    // The first route differs from the preferred address only in its scope and is faster. If
    // scopes were ignored, both would match and route 1 would stay in front.
    std::vector<MeasuredRoute> routes{{v6("fe80::1", 7, 0), 1, 10}, {scoped, 2, 20}};
    sort_routes_preferred_first(routes, scoped);
    EXPECT_EQ(routes[0].id, 2u);
}

TEST(RouteOrder, RouteTexts) {
    EXPECT_EQ(describe_route_target({RouteTarget::ViaServer{}}), "через сервер");
    EXPECT_EQ(describe_route_target({RouteTarget::Direct{v4("192.0.2.7", 26660)}}),
              "напрямую (192.0.2.7:26660)");
    // IPv6 addresses get brackets so that the port stays distinguishable from the address. A zero
    // scope is left out, while scope 3 below is written as %3.
    EXPECT_EQ(describe_route_target({RouteTarget::Direct{v6("2001:db8::1", 80, 0)}}),
              "напрямую ([2001:db8::1]:80)");
    EXPECT_EQ(describe_route_target({RouteTarget::Direct{v6("fe80::1", 80, 3)}}),
              "напрямую ([fe80::1%3]:80)");
}

}  // namespace
}  // namespace quorvane::net::rendezvous
