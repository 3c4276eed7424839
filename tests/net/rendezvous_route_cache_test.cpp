// The route cache: what an insert keeps, when entries go stale, when the table is emptied,
// and what a lookup gives back.
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "net/rendezvous/route_cache.h"
#include "support/manual_clock.h"

namespace quorvane::net::rendezvous {
namespace {

using namespace std::chrono_literals;
using quorvane::net::SocketAddress;
using quorvane::proto::HostRoutes;
using quorvane::proto::RelayRoute;

// Makes a loopback address that stands for one ID server: the last octet tells servers apart, and
// a second port on the same octet gives a different key. `last_octet` has to stay within 0 to 255,
// or parsing the address throws.
SocketAddress server(int last_octet, uint16_t port = 26661) {
    return SocketAddress(asio::ip::make_address_v4(fmt::format("127.0.0.{}", last_octet)), port);
}

HostRoutes host(uint64_t id, size_t route_count) {
    HostRoutes out;
    out.status.id = id;
    out.status.online = true;
    out.status.relay_rtt_us = 1234;
    for (size_t i = 0; i < route_count; ++i) {
        out.routes.push_back(RelayRoute{server(100, static_cast<uint16_t>(1000 + i)), 500 + i});
    }
    return out;
}

class RouteCacheTest : public ::testing::Test {
  protected:
    // Declared before `cache_`, which is constructed from it. Tests advance it to age entries
    // without waiting.
    test::ManualClock clock_;
    RouteCache cache_{clock_};
};

TEST_F(RouteCacheTest, KeepsTheFirstEightRoutesAndReportsThemNotOnline) {
    // Eleven routes, three over the limit: ports 1000 to 1007 should stay and 1008 to 1010 go.
    const std::vector<HostRoutes> answer{host(111, 11)};
    cache_.cache_host_routes(server(1), answer);
    const uint64_t ids[] = {111};
    auto found = cache_.lookup_cached_routes(server(1), ids);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].status, (quorvane::proto::HostStatus{111, false, std::nullopt}));
    const std::vector<RelayRoute> first_eight(answer[0].routes.begin(),
                                              answer[0].routes.begin() + 8);
    EXPECT_EQ(found[0].routes, first_eight);
}

TEST_F(RouteCacheTest, LookupSkipsUnknownEmptyAndOtherServersEntries) {
    // Of the three IDs asked for at server 1, 333 has no routes and 111 is cached only under
    // server 2, which leaves 222.
    const std::vector<HostRoutes> answer{host(222, 2), host(333, 0)};
    cache_.cache_host_routes(server(1), answer);
    const std::vector<HostRoutes> other{host(111, 3)};
    cache_.cache_host_routes(server(2), other);
    const uint64_t ids[] = {111, 222, 333};
    auto found = cache_.lookup_cached_routes(server(1), ids);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].status.id, 222u);
    EXPECT_EQ(found[0].routes, answer[0].routes);
    // The same host under another port of the same address is another server.
    EXPECT_TRUE(cache_.lookup_cached_routes(server(2, 1), ids).empty());
}

TEST_F(RouteCacheTest, AHostListedTwiceKeepsItsLaterRoutes) {
    // One route at the end means the later entry replaced the earlier one; merging would give
    // four.
    std::vector<HostRoutes> answer{host(111, 3), host(111, 1)};
    cache_.cache_host_routes(server(1), answer);
    const uint64_t ids[] = {111};
    auto found = cache_.lookup_cached_routes(server(1), ids);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].routes.size(), 1u);
}

TEST_F(RouteCacheTest, EntriesGoStaleAtSixHundredSeconds) {
    const std::vector<HostRoutes> answer{host(111, 2)};
    cache_.cache_host_routes(server(1), answer);
    const uint64_t ids[] = {111};
    // Together the two steps reach exactly 600 s, the first moment at which the entry no longer
    // counts as fresh.
    clock_.advance(599'900ms);
    EXPECT_EQ(cache_.lookup_cached_routes(server(1), ids).size(), 1u);
    clock_.advance(100ms);
    EXPECT_TRUE(cache_.lookup_cached_routes(server(1), ids).empty());
    EXPECT_EQ(cache_.size(), 1u) << "a lookup removes nothing";
    // A different ID, so the size would be 2 if the stale 111 were still there.
    const std::vector<HostRoutes> later{host(999, 1)};
    cache_.cache_host_routes(server(1), later);
    EXPECT_EQ(cache_.size(), 1u) << "the insert removed the stale entry";
}

TEST_F(RouteCacheTest, EmptiedWhenMoreThanTheThresholdRemain) {
    auto fill = [&](size_t count) {
        std::vector<HostRoutes> many;
        // Distinct IDs, so that `count` hosts make `count` entries.
        for (size_t i = 0; i < count; ++i) {
            many.push_back(host(1000 + i, 1));
        }
        cache_.cache_host_routes(server(1), many);
    };
    // The threshold applies to what is there before the insert: 256 entries stay, and the new one
    // makes 257.
    fill(256);
    const std::vector<HostRoutes> one{host(7, 1)};
    cache_.cache_host_routes(server(2), one);
    EXPECT_EQ(cache_.size(), 257u) << "256 left: nothing emptied";

    // Now more than 256 entries precede the insert, so the table is emptied first and only host 7
    // is left.
    fill(300);
    cache_.cache_host_routes(server(2), one);
    EXPECT_EQ(cache_.size(), 1u);
    const uint64_t ids[] = {7};
    EXPECT_EQ(cache_.lookup_cached_routes(server(2), ids).size(), 1u) << "the new entry survives";
}

}  // namespace
}  // namespace quorvane::net::rendezvous
