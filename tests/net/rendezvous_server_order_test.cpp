// The order in which the ID servers of a pool are asked: by the health table's class and
// round trip, stable, and at one instant for the whole sort.
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "net/rendezvous/server_health.h"

namespace quorvane::net::rendezvous {
namespace {

using namespace std::chrono_literals;
using quorvane::net::SocketAddress;

// Servers differ only in the last octet and share port 26661, so a test can name one by a small
// number.
SocketAddress server(int last_octet) {
    return SocketAddress(asio::ip::make_address_v4(fmt::format("127.0.0.{}", last_octet)), 26661);
}

// A fixed instant instead of a clock reading, so an age such as 44.9 s is exact. Ten hours leaves
// room to subtract the ages used below.
const MonotonicInstant kNow = MonotonicInstant(std::chrono::hours(10));

// A key is a class and a round trip, and the smaller sorts first: 0 answered, 1 unknown, 2 asked
// lately without an answer. A record counts while it is younger than 45 s; at exactly 45 s its
// round trip of 700 is ignored and the key is {1, 0}, the same as for no record.
TEST(ServerOrder, KeysFollowAgeAndAnswer) {
    struct Case {
        const char* what;
        std::chrono::nanoseconds age;
        std::optional<uint64_t> rtt_us;
        ServerSortKey key;
    };
    const Case cases[] = {
        {"answered 44.9 s ago", 44'900ms, 700, {0, 700}},
        {"answered 45.0 s ago", 45s, 700, {1, 0}},
        {"fresh without an answer", 3s, std::nullopt, {2, 0}},
        {"stale without an answer", 60s, std::nullopt, {1, 0}},
        {"stamped in the future, answered", -5s, 90, {0, 90}},
        {"stamped in the future, no answer", -5s, std::nullopt, {2, 0}},
    };
    for (const auto& c : cases) {
        ServerHealthTable table;
        table[server(1)] = {kNow - c.age, c.rtt_us};
        EXPECT_EQ(server_sort_key(table, server(1), kNow), c.key) << c.what;
    }
    EXPECT_EQ(server_sort_key({}, server(1), kNow), (ServerSortKey{1, 0})) << "no record";
}

TEST(ServerOrder, AnsweredFirstByRoundTripThenUnknownThenSilent) {
    ServerHealthTable table;
    table[server(1)] = {kNow - 1s, std::nullopt};  // asked lately, no answer
    table[server(3)] = {kNow - 2s, 900};
    table[server(4)] = {kNow - 2s, 300};
    table[server(5)] = {kNow - 2s, 300};  // same round trip as 4: stays behind it
    table[server(6)] = {kNow - 50s, 10};  // stale: as if never seen
    std::vector<SocketAddress> servers{server(1), server(2), server(3),
                                       server(4), server(5), server(6)};
    // The keys are {2, 0} for 1, {1, 0} for 2 and 6, {0, 900} for 3 and {0, 300} for 4 and 5,
    // which gives 4, 5, 3, 2, 6, 1.
    sort_servers(servers, table, kNow);
    EXPECT_EQ(servers, (std::vector<SocketAddress>{server(4), server(5), server(3), server(2),
                                                   server(6), server(1)}));
}

// With an empty table each key is {1, 0}, so only stability decides. The list 2, 1, 3 would show a
// sort that fell back on the address.
TEST(ServerOrder, NothingKnownKeepsTheGivenOrder) {
    for (std::vector<SocketAddress> servers :
         {std::vector<SocketAddress>{}, {server(2)}, {server(2), server(1), server(3)}}) {
        const auto before = servers;
        sort_servers(servers, {}, kNow);
        EXPECT_EQ(servers, before);
    }
}

TEST(ServerOrder, WritingDropsStaleRecordsButKeepsFutureOnes) {
    ServerHealthTable table;
    table[server(1)] = {kNow - 45s, 10};
    table[server(2)] = {kNow - 44'900ms, 20};
    table[server(3)] = {kNow + 1s, 30};
    // Writing about server 4 also prunes the others, with the same limit as the sort key: 45 s is
    // dropped, 44.9 s stays.
    record_server_health(table, server(4), std::nullopt, kNow);
    EXPECT_FALSE(table.contains(server(1)));
    EXPECT_TRUE(table.contains(server(2)));
    EXPECT_TRUE(table.contains(server(3)));
    EXPECT_EQ(server_sort_key(table, server(4), kNow), (ServerSortKey{2, 0}));
    // A second write replaces the record, so the class goes from 2 to 0.
    record_server_health(table, server(4), 55, kNow);
    EXPECT_EQ(server_sort_key(table, server(4), kNow), (ServerSortKey{0, 55}));
}

}  // namespace
}  // namespace quorvane::net::rendezvous
