// Route measurement against scripted ID servers: what is asked of whom, how the answers are
// cut, merged, cached and probed, and when the measurement stops waiting.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/runtime/runtime.h"
#include "common/runtime/timeout.h"
#include "net/rendezvous/route_measurement.h"
#include "net/rendezvous/route_probes.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"

namespace quorvane::net::rendezvous {
namespace {

using namespace std::chrono_literals;
using quorvane::net::SocketAddress;
using quorvane::proto::HostRoutes;
using quorvane::proto::HostStatus;
using quorvane::proto::RelayRoute;
using quorvane::proto::RvClientMessage;
using quorvane::proto::RvServerMessage;

// The addresses differ only in their last octet, so that number is a server's whole identity in
// these tests. Relays share the numbering: relays() starts at 10, which keeps them apart from the
// ID servers 1 and 2.
SocketAddress server(int last_octet) {
    return SocketAddress(asio::ip::make_address_v4(fmt::format("127.0.0.{}", last_octet)), 26661);
}

// What a scripted server does with one question: wait, then answer (or fail).
struct Reply {
    // Zero means that respond() answers without suspending, so such a reply can never be counted
    // as cancelled.
    std::chrono::milliseconds delay{0};
    Result<RouteAnswer> answer;
};
using Responder = std::function<Reply(const RvClientMessage&)>;

// `rtt_us` is the round trip of the question itself. The tests expect it added to the round trip
// the server reports for a host: 2'500 on top of 40'000 gives 42'500.
Reply answer(RvServerMessage message, uint64_t rtt_us = 0, std::chrono::milliseconds delay = 0ms) {
    return Reply{delay, RouteAnswer{std::move(message), rtt_us}};
}
Reply error(std::string text) {
    return Reply{0ms, fail(std::move(text))};
}

RvServerMessage routes(std::vector<HostRoutes> hosts) {
    return RvServerMessage{RvServerMessage::Routes{std::move(hosts)}};
}
RvServerMessage status(std::vector<HostStatus> hosts) {
    return RvServerMessage{RvServerMessage::Status{std::move(hosts)}};
}

HostRoutes host(uint64_t id, bool online, std::optional<uint64_t> rtt,
                std::vector<RelayRoute> via) {
    return HostRoutes{HostStatus{id, online, rtt}, std::move(via)};
}

// A shorter list is a prefix of a longer one with the same first octet, so relays(8) is what
// remains of relays(10) after a cut to eight. Relay i has the address 127.0.0.(first_octet + i)
// and the id 700 + i.
std::vector<RelayRoute> relays(int count, int first_octet = 10) {
    std::vector<RelayRoute> out;
    for (int i = 0; i < count; ++i) {
        out.push_back(RelayRoute{server(first_octet + i), static_cast<uint64_t>(700 + i)});
    }
    return out;
}

// Scripted servers and a log of what each was asked.
class ScriptedServers {
  public:
    // A second call for the same address replaces the earlier script. The lock is needed because
    // questions are answered on the runtime's threads.
    void on(SocketAddress address, Responder responder) {
        std::lock_guard lock(state_->mutex);
        state_->responders[address] = std::move(responder);
    }
    // The questions asked so far, as (server, variant index of the message).
    std::vector<std::pair<SocketAddress, size_t>> asked() const {
        std::lock_guard lock(state_->mutex);
        return state_->asked;
    }
    // Counts answers interrupted during their delay. It is atomic, so the test thread can poll it
    // without taking the mutex.
    int cancelled() const { return state_->cancelled; }

    RouteExchange exchange() const {
        // The lambda holds the shared state and not `this`, so a question still in flight keeps
        // its script and log alive after the ScriptedServers object is replaced or gone.
        return [state = state_](SocketAddress address, RvClientMessage message) {
            return respond(state, address, std::move(message));
        };
    }

  private:
    struct State {
        mutable std::mutex mutex;
        std::map<SocketAddress, Responder> responders;
        std::vector<std::pair<SocketAddress, size_t>> asked;
        std::atomic<int> cancelled{0};
    };

    // The parameters are taken by value because a coroutine's frame keeps copies of them;
    // references could dangle once the caller has moved on.
    static asio::awaitable<Result<RouteAnswer>> respond(std::shared_ptr<State> state,
                                                        SocketAddress address,
                                                        RvClientMessage message) {
        Responder responder;
        {
            // The lock ends with this block. The responder is copied out and called later, so no
            // mutex is held while test code runs or across the co_await, after which the coroutine
            // may resume on another thread.
            std::lock_guard lock(state->mutex);
            // Logged before the script is looked up, so a question to a server without a script
            // shows in asked() too.
            state->asked.emplace_back(address, message.value.index());
            auto found = state->responders.find(address);
            if (found != state->responders.end()) {
                responder = found->second;
            }
        }
        // A server without a script fails at once with the text of a silent server, so a test need
        // not script servers whose silence it expects.
        if (!responder) {
            co_return fail("сервер не ответил на проверку маршрутов");
        }
        Reply reply = responder(message);
        if (reply.delay > 0ms) {
            auto slept = co_await sleep_for(reply.delay);
            // The sleep fails when the task around it is cancelled. That is how the tests see that
            // a question was abandoned and not merely ignored.
            if (!slept) {
                ++state->cancelled;
                co_return fail(std::move(slept).error());
            }
        }
        co_return std::move(reply.answer);
    }

    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Positions of the alternatives in the variant of RvClientMessage, as asked() records them.
// Reordering that variant means changing these numbers as well.
constexpr size_t kGetStatus = 5;
constexpr size_t kGetRoutes = 8;

class RouteMeasurementTest : public ::testing::Test {
  protected:
    // With an empty pool `q.pool` stays unset, and collect_host_routes then asks the given server
    // alone. Otherwise the same pool is returned whichever server is asked about. The result
    // points at the fixture's cache and at the current script, so call this after replacing
    // `servers_`.
    RouteQueries queries(std::vector<SocketAddress> pool = {}) {
        RouteQueries q;
        q.exchange = servers_.exchange();
        q.cache = &cache_;
        if (!pool.empty()) {
            q.pool = [pool](const SocketAddress&) { return pool; };
        }
        return q;
    }
    // Blocks the test thread until the task ends and takes off the layer that block_on adds. A
    // Result returned by the task itself is left for the test to check.
    template <class T>
    T run(asio::awaitable<T> task) {
        auto result = runtime_.block_on(std::move(task));
        if constexpr (std::is_same_v<T, JoinResult<T>>) {
            return result;
        } else if constexpr (std::is_void_v<T>) {
            ASSERT_TRUE(result) << result.error().full();
        } else {
            return std::move(*result);
        }
    }

    // Whether `count` scripted answers were abandoned half-way, within a generous limit.
    bool eventually_cancelled(int count) {
        // Cancellation reaches the sleeping answers on the runtime's threads, possibly after the
        // measurement has returned, so the counter is polled and not read once. The limit only
        // keeps a failing test from hanging.
        const auto limit = std::chrono::steady_clock::now() + 30s;
        while (servers_.cancelled() < count) {
            if (std::chrono::steady_clock::now() > limit) {
                return false;
            }
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }

    Runtime runtime_{RuntimeFlavor::MultiThread, 4};
    // `cache_` is built from this clock, so the clock has to be declared first. Advancing it ages
    // cached routes without real waiting.
    test::ManualClock clock_;
    RouteCache cache_{clock_};
    ScriptedServers servers_;
};

TEST_F(RouteMeasurementTest, OneServerRoutesAreCutAndCarryTheViewersRoundTrip) {
    servers_.on(server(1), [](const RvClientMessage&) {
        return answer(routes({host(111, true, 40'000, relays(10))}), 2'500);
    });
    const auto q = queries();
    auto hosts = run(collect_host_routes(q, server(1), {111}));
    ASSERT_TRUE(hosts) << hosts.error().full();
    ASSERT_EQ(hosts->size(), 1u);
    // 40'000 from the server to the host plus 2'500 from the viewer to the server.
    EXPECT_EQ((*hosts)[0].status, (HostStatus{111, true, 42'500}));
    // Ten relays were offered and the first eight are kept, in the server's order.
    EXPECT_EQ((*hosts)[0].routes, relays(8));
    EXPECT_EQ(servers_.asked().size(), 1u) << "a server outside the pool is asked alone";
}

TEST_F(RouteMeasurementTest, AServerWithoutRoutesIsAskedForStatus) {
    struct Case {
        const char* what;
        RvServerMessage status_answer;
        // Empty when the fallback should succeed. Otherwise it is the start of the expected error,
        // since the text for an unexpected answer goes on after the colon.
        std::string failure;
    };
    const Case cases[] = {
        {"status", status({HostStatus{111, true, 1'000}}), ""},
        {"error", RvServerMessage{RvServerMessage::Error{"нет такого компьютера"}},
         "нет такого компьютера"},
        {"other", RvServerMessage{RvServerMessage::Target{}}, "неожиданный ответ статуса: "},
    };
    for (const auto& c : cases) {
        // A fresh object starts each case with an empty log, which the count of two questions
        // below relies on.
        servers_ = ScriptedServers();
        servers_.on(server(1), [&](const RvClientMessage& message) {
            if (std::holds_alternative<RvClientMessage::GetRoutes>(message.value)) {
                return answer(RvServerMessage{RvServerMessage::Error{"маршрутов нет"}});
            }
            return answer(c.status_answer, 300);
        });
        const auto q = queries();
        auto hosts = run(fetch_routes_from_server(q, server(1), {111}));
        if (c.failure.empty()) {
            ASSERT_TRUE(hosts) << c.what << ": " << hosts.error().full();
            ASSERT_EQ(hosts->size(), 1u);
            // The status answer's own round trip is added just as for routes: 1'000 + 300.
            EXPECT_EQ((*hosts)[0].status, (HostStatus{111, true, 1'300})) << c.what;
            EXPECT_TRUE((*hosts)[0].routes.empty());
        } else {
            ASSERT_FALSE(hosts) << c.what;
            EXPECT_TRUE(hosts.error().message().starts_with(c.failure)) << hosts.error().message();
        }
        const auto asked = servers_.asked();
        ASSERT_EQ(asked.size(), 2u) << c.what;
        // The order matters: status is asked only after the request for routes was refused.
        EXPECT_EQ(asked[0].second, kGetRoutes);
        EXPECT_EQ(asked[1].second, kGetStatus);
    }
}

TEST_F(RouteMeasurementTest, ASilentServerLeavesTheCachedRoutesUntilTheyAreStale) {
    // The responder captures this flag by reference, so clearing it silences the server without a
    // new script.
    bool up = true;
    servers_.on(server(1), [&](const RvClientMessage&) {
        return up ? answer(routes({host(111, true, 9'000, relays(2))}))
                  : error("сервер не ответил на проверку маршрутов");
    });
    const auto q = queries();
    // A successful answer is what fills the cache; the later calls depend on this one.
    ASSERT_TRUE(run(fetch_routes_from_server(q, server(1), {111})));
    up = false;
    clock_.advance(30s);
    auto hosts = run(fetch_routes_from_server(q, server(1), {111, 222}));
    ASSERT_TRUE(hosts) << hosts.error().full();
    ASSERT_EQ(hosts->size(), 2u);
    // Only the routes come from the cache. The host was online when they were stored, but the
    // server has not confirmed that now, so it is reported offline and without a round trip.
    EXPECT_EQ((*hosts)[0].status, (HostStatus{111, false, std::nullopt}));
    EXPECT_EQ((*hosts)[0].routes, relays(2));
    // Host 222 was never cached, yet it still gets an entry: one cached host is enough for the
    // whole call to succeed.
    EXPECT_EQ((*hosts)[1].status, (HostStatus{222, false, std::nullopt}));
    EXPECT_TRUE((*hosts)[1].routes.empty());

    // The routes are now 630 s old and count as stale. With nothing left to fall back on, the
    // server's error reaches the caller.
    clock_.advance(600s);
    hosts = run(fetch_routes_from_server(q, server(1), {111}));
    ASSERT_FALSE(hosts);
    EXPECT_EQ(hosts.error().message(), "сервер не ответил на проверку маршрутов");
}

TEST_F(RouteMeasurementTest, TwoServersMergeThePrimarysStatusWithTheSecondsRoutes) {
    servers_.on(server(1), [](const RvClientMessage&) {
        return answer(routes({host(111, false, std::nullopt, {})}));
    });
    servers_.on(server(2), [](const RvClientMessage&) {
        // Answers only after the primary, so that the merge takes both.
        return answer(routes({host(111, true, 5'000, relays(10)), host(999, true, 1, {})}), 0,
                      200ms);
    });
    const auto q = queries({server(1), server(2)});
    auto hosts = run(collect_host_routes(q, server(1), {111}));
    ASSERT_TRUE(hosts) << hosts.error().full();
    ASSERT_EQ(hosts->size(), 1u) << "a host that was not asked is left out";
    // The second server reports the host online, but the primary answered and its word on the
    // status stands.
    EXPECT_EQ((*hosts)[0].status, (HostStatus{111, false, std::nullopt}));
    // The second server is itself a way to the host, under the host's own id, and goes before its
    // relays. It takes one of the eight places, so seven of the ten relays remain.
    std::vector<RelayRoute> expected{RelayRoute{server(2), 111}};
    const auto first_seven = relays(7);
    expected.insert(expected.end(), first_seven.begin(), first_seven.end());
    EXPECT_EQ((*hosts)[0].routes, expected);
    const uint64_t ids[] = {111};
    EXPECT_EQ(cache_.lookup_cached_routes(server(1), ids).size(), 1u)
        << "the merged routes are cached under the primary";
}

// The primary would need 60 s, but the second server reports the only asked host online, so the
// merge goes ahead without the primary and its question is cancelled.
TEST_F(RouteMeasurementTest, EveryHostOnlineAtTheSecondServerEndsTheWait) {
    servers_.on(server(1), [](const RvClientMessage&) {
        return answer(routes({host(111, true, 1'000, {})}), 0, 60s);
    });
    servers_.on(server(2), [](const RvClientMessage&) {
        return answer(routes({host(111, true, 5'000, relays(1))}));
    });
    const auto q = queries({server(1), server(2)});
    auto hosts = run(collect_host_routes(q, server(1), {111}));
    ASSERT_TRUE(hosts) << hosts.error().full();
    // Without an answer from the primary the status stays offline, although the second server said
    // online; only the routes are taken from it.
    EXPECT_EQ((*hosts)[0].status, (HostStatus{111, false, std::nullopt}));
    EXPECT_EQ((*hosts)[0].routes, (std::vector<RelayRoute>{{server(2), 111}, relays(1)[0]}));
    EXPECT_TRUE(eventually_cancelled(1));
}

// The caller's queries live in this frame only, as in the locator and the presence probe.
asio::awaitable<Result<std::vector<HostRoutes>>> collect_with_queries_of_its_own(
    RouteExchange exchange, RouteCache* cache, std::vector<SocketAddress> pool) {
    // This object is destroyed when the coroutine ends, while the question to the primary may
    // still be winding down. That question must therefore hold its own copies of what it uses.
    RouteQueries scoped;
    scoped.exchange = std::move(exchange);
    scoped.cache = cache;
    scoped.pool = [pool](const SocketAddress&) { return pool; };
    auto collecting = collect_host_routes(scoped, pool[0], {111});
    co_return co_await std::move(collecting);
}

TEST_F(RouteMeasurementTest, AnAbandonedQuestionReadsNothingOfItsCallerAndLogsNothing) {
    auto* log = test::log_capture();
    ASSERT_NE(log, nullptr);
    // Routes of the primary from an earlier search: a failed question would fall back on them
    // and say that the server did not answer.
    const std::vector<HostRoutes> earlier{host(111, true, 1'000, relays(1))};
    cache_.cache_host_routes(server(1), earlier);
    servers_.on(server(1), [](const RvClientMessage&) {
        return answer(routes({host(111, true, 1'000, {})}), 0, 60s);
    });
    servers_.on(server(2), [](const RvClientMessage&) {
        return answer(routes({host(111, true, 5'000, relays(1))}));
    });
    (void)log->take();
    auto hosts =
        run(collect_with_queries_of_its_own(servers_.exchange(), &cache_, {server(1), server(2)}));
    ASSERT_TRUE(hosts) << hosts.error().full();
    EXPECT_EQ((*hosts)[0].routes, (std::vector<RelayRoute>{{server(2), 111}, relays(1)[0]}));
    // The primary's question ends after its caller's frame is gone; under AddressSanitizer a
    // read of that frame stops the test here.
    ASSERT_TRUE(eventually_cancelled(1));
    // The counter rises before respond() hands its failure back, so a wrong log line could still
    // follow. The pause gives it time to appear before the log is read.
    std::this_thread::sleep_for(300ms);
    for (const auto& record : log->take()) {
        EXPECT_EQ(record.message.find("не ответил на поиск маршрутов"), std::string::npos)
            << record.message;
    }
}

// Both servers fail and the cache is empty. Server 2 fails at once and server 1 after a second, so
// the error reported is the last to arrive, not that of the last server in the pool.
TEST_F(RouteMeasurementTest, NoServerAnsweringGivesTheLastError) {
    const auto q = queries({server(1), server(2)});
    servers_.on(server(2), [](const RvClientMessage&) { return error("второй молчит"); });
    servers_.on(server(1), [](const RvClientMessage&) { return Reply{1s, fail("первый молчит")}; });
    auto hosts = run(collect_host_routes(q, server(1), {111}));
    ASSERT_FALSE(hosts);
    EXPECT_EQ(hosts.error().message(), "первый молчит");
}

TEST_F(RouteMeasurementTest, ProbesMeasureRelaysAndStopHalfASecondAfterTheFirstRoute) {
    // The primary measured the host itself; relay 10 answers at once, relay 11 far too late.
    servers_.on(server(10), [](const RvClientMessage&) {
        return answer(status({HostStatus{700, true, 3'000}}), 1'000);
    });
    servers_.on(server(11), [](const RvClientMessage&) {
        return answer(status({HostStatus{701, true, 1}}), 1, 60s);
    });
    const auto q = queries();
    auto measured = run(probe_routes_concurrently(
        q, server(1), {host(111, true, 40'000, {relays(2)[0], relays(2)[1], {server(1), 111}})}));
    // Relay 10 costs 3'000 + 1'000 = 4'000 and comes before the primary's 40'000, which is taken
    // from the host's status without a new question. Relay 11 is missing because its answer was
    // not awaited.
    EXPECT_EQ(measured[111],
              (std::vector<MeasuredRoute>{{server(10), 700, 4'000}, {server(1), 111, 40'000}}));
    for (const auto& [asked_server, kind] : servers_.asked()) {
        EXPECT_NE(asked_server, server(1)) << "the primary's own route is measured already";
        EXPECT_EQ(kind, kGetStatus);
    }
    EXPECT_TRUE(eventually_cancelled(1)) << "the late probe is abandoned";
}

TEST_F(RouteMeasurementTest, ProbesWithoutAMeasuredRouteWaitForEveryAnswer) {
    servers_.on(server(10), [](const RvClientMessage&) {
        return answer(status({HostStatus{700, true, std::nullopt}}), 10);  // no round trip: nothing
    });
    servers_.on(server(11), [](const RvClientMessage&) {
        // Comes after 700 ms, longer than the half second allowed once a route is measured. It
        // still counts, because the earlier answer had no round trip and so did not start that
        // limit.
        return answer(status({HostStatus{701, true, 2'000}}), 500, 700ms);
    });
    servers_.on(server(12), [](const RvClientMessage&) { return error("нет ответа"); });
    const auto q = queries();
    auto measured =
        run(probe_routes_concurrently(q, server(1), {host(111, false, std::nullopt, relays(3))}));
    // Only relay 11 yields a route, at 2'000 + 500. The answer without a round trip and the failed
    // probe leave no entry.
    EXPECT_EQ(measured[111], (std::vector<MeasuredRoute>{{server(11), 701, 2'500}}));
}

TEST_F(RouteMeasurementTest, ASlowFirstRouteIsMeasuredOnceMore) {
    // Both sides of the limit: exactly 500'000 is accepted after one question, one microsecond
    // more causes a second.
    for (const uint64_t first_rtt : {500'000ull, 500'001ull}) {
        servers_ = ScriptedServers();
        servers_.on(server(1), [&](const RvClientMessage&) {
            return answer(routes({host(111, true, first_rtt, {})}));
        });
        const auto q = queries();
        auto measured = run(measure_routes(q, server(1), 111));
        ASSERT_TRUE(measured) << measured.error().full();
        EXPECT_EQ(*measured, (std::vector<MeasuredRoute>{{server(1), 111, first_rtt}}));
        EXPECT_EQ(servers_.asked().size(), first_rtt > 500'000 ? 2u : 1u) << first_rtt;
    }
}

TEST_F(RouteMeasurementTest, StatusesFromRoutesAndMeasurement) {
    const std::vector<HostRoutes> hosts{host(1, false, std::nullopt, {}),
                                        host(2, false, std::nullopt, relays(1)),
                                        host(3, true, 9, relays(1))};
    MeasuredHosts measured;
    measured[3] = {{server(10), 700, 77}};
    // Host 1 has no route and stays offline. Host 2 is offline by its status, but a relay makes it
    // count as online with an unknown round trip. For host 3 the measured 77 replaces the reported
    // 9.
    EXPECT_EQ(host_statuses(hosts, measured),
              (std::vector<HostStatus>{
                  {1, false, std::nullopt}, {2, true, std::nullopt}, {3, true, 77}}));
}

// The round trips of the probes in the order they came out of the set.
asio::awaitable<std::vector<int>> finishing_order(RouteExchange exchange,
                                                  std::vector<RouteProbe> probes) {
    ProbeSet set(co_await asio::this_coro::executor, exchange, std::move(probes));
    std::vector<int> finished;
    // An empty outcome means that the set has no probes left. The result is read without a check,
    // so the probes passed in must be scripted to succeed.
    while (auto outcome = co_await set.poll_probe_set()) {
        finished.push_back(static_cast<int>(outcome->result->rtt_us));
    }
    co_return finished;
}

asio::awaitable<void> start_and_drop(RouteExchange exchange, std::vector<RouteProbe> probes) {
    ProbeSet set(co_await asio::this_coro::executor, exchange, std::move(probes));
    // Gives the probes time to reach their scripted delay before the set is destroyed at the end
    // of this coroutine. A probe dropped before it sleeps would not be counted as cancelled.
    co_await sleep_for(50ms);
}

TEST_F(RouteMeasurementTest, ProbesComeOutAsTheyFinishAndDroppingAbandonsTheRest) {
    // The round trips 1 to 5 repeat the server numbers, so finishing_order() shows which server
    // each outcome came from.
    servers_.on(server(1), [](const RvClientMessage&) { return answer(status({}), 1, 400ms); });
    servers_.on(server(2), [](const RvClientMessage&) { return answer(status({}), 2, 800ms); });
    servers_.on(server(3), [](const RvClientMessage&) { return answer(status({}), 3, 0ms); });
    servers_.on(server(4), [](const RvClientMessage&) { return answer(status({}), 4, 60s); });
    servers_.on(server(5), [](const RvClientMessage&) { return answer(status({}), 5, 60s); });
    std::vector<RouteProbe> three{{server(1), {1}}, {server(2), {2}}, {server(3), {3}}};
    // Ordered by delay, 0, 400 and 800 ms, and not by position in the list.
    EXPECT_EQ(run(finishing_order(servers_.exchange(), three)), (std::vector<int>{3, 1, 2}));

    std::vector<RouteProbe> two{{server(4), {4}}, {server(5), {5}}};
    run(start_and_drop(servers_.exchange(), two));
    // The first three probes ran to their end and added nothing, so both cancellations come from
    // the dropped set.
    EXPECT_TRUE(eventually_cancelled(2));
}

}  // namespace
}  // namespace quorvane::net::rendezvous
