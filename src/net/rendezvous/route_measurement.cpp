/*
 * Finds the ways to reach hosts and orders them by round trip. measure_routes drives the whole
 * chain: collect_host_routes asks up to two servers of the pool, merge_answer folds their answers
 * into one record per asked ID, and probe_routes_concurrently asks the servers named in those
 * routes how far each host is from them. A probed round trip is the sum of the server's own figure
 * for the host and the viewer's exchange with that server. The cache in RouteQueries is the state
 * that outlasts a call: fresh routes go into it, and a failed question reads from it.
 */
#include "net/rendezvous/route_measurement.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <utility>

#include <asio/this_coro.hpp>

#include "common/log.h"
#include "common/peer_text.h"
#include "common/runtime/timeout.h"
#include "net/rendezvous/completion_set.h"
#include "net/rendezvous/route_probes.h"
#include "net/servers.h"
#include "proto/debug_text.h"

namespace quorvane::net::rendezvous {
namespace {

constexpr std::string_view kTarget = "quorvane_net::rendezvous::pool";

using quorvane::net::SocketAddress;
using quorvane::proto::HostRoutes;
using quorvane::proto::HostStatus;
using quorvane::proto::RelayRoute;
using quorvane::proto::RvClientMessage;
using quorvane::proto::RvServerMessage;

uint64_t saturating_add(uint64_t a, uint64_t b) {
    // The test subtracts instead of adding, so it cannot wrap itself. With a two below the maximum
    // and b = 5, the plain sum would wrap to 2 and sort the route as the fastest; here it stays at
    // the maximum.
    return b > std::numeric_limits<uint64_t>::max() - a ? std::numeric_limits<uint64_t>::max()
                                                        : a + b;
}

// The first hosts of an answer, each with the round trip to the answering server added.
std::vector<HostRoutes> keep_first_hosts(std::vector<HostRoutes> hosts, uint64_t rtt_us) {
    // Bounds the work one answer can cause: of 70 hosts the first 64 stay, in the server's order.
    if (hosts.size() > kRouteHostsPerAnswer) {
        hosts.resize(kRouteHostsPerAnswer);
    }
    for (auto& host : hosts) {
        // A missing round trip stays missing. probe_routes_concurrently takes its presence as the
        // sign that the answering server has measured the host.
        if (host.status.relay_rtt_us) {
            host.status.relay_rtt_us = saturating_add(*host.status.relay_rtt_us, rtt_us);
        }
        if (host.routes.size() > kRoutesPerHost) {
            host.routes.resize(kRoutesPerHost);
        }
    }
    return hosts;
}

// Sets nothing but the ID, so a host that no server mentions still has a record in the result.
HostRoutes not_online(uint64_t id) {
    HostRoutes record;
    record.status.id = id;
    return record;
}

// The answer to `GetStatus`, asked when a server does not give routes.
asio::awaitable<Result<std::vector<HostRoutes>>> fetch_statuses(const RouteQueries& queries,
                                                                SocketAddress server,
                                                                std::vector<uint64_t> ids) {
    RvClientMessage question{RvClientMessage::GetStatus{std::move(ids)}};
    auto answer = co_await queries.exchange(server, std::move(question));
    if (!answer) {
        co_return fail(std::move(answer).error());
    }
    // A status names no routes, hence the empty list. The host can still be measured through the
    // answering server itself if the status carries a relay round trip.
    if (auto* status = std::get_if<RvServerMessage::Status>(&answer->message.value)) {
        std::vector<HostRoutes> hosts;
        for (auto& host : status->hosts) {
            hosts.push_back(HostRoutes{host, {}});
        }
        co_return keep_first_hosts(std::move(hosts), answer->rtt_us);
    }
    // The reason is text from the server, so it is sanitized before it becomes part of an error.
    if (auto* error = std::get_if<RvServerMessage::Error>(&answer->message.value)) {
        co_return fail(sanitize_peer_text(error->reason));
    }
    co_return failf("неожиданный ответ статуса: {}",
                    quorvane::proto::peer_debug_text(answer->message));
}

// A route is the pair of server and number: number 7 on two servers makes two routes, and the same
// pair twice makes one.
bool holds_route(const std::vector<RelayRoute>& routes, const RelayRoute& route) {
    return std::any_of(routes.begin(), routes.end(), [&](const RelayRoute& held) {
        return held.id == route.id && same_socket_address(held.server, route.server);
    });
}

// Answers arrive in the order they finish, so each carries its server; merge_answer needs it to
// tell the primary from the second.
struct ServerAnswer {
    SocketAddress server;
    Result<std::vector<HostRoutes>> hosts;
};

// One server's question as a task of its own. A question the merge stops waiting for runs on
// until its cancellation reaches it, after its caller's frame is gone: it holds its own copy
// of what it asks with.
asio::awaitable<ServerAnswer> ask_server(std::shared_ptr<const RouteQueries> queries,
                                         SocketAddress server, std::vector<uint64_t> ids) {
    // The reference stays valid across the wait because the shared pointer is a parameter and
    // lives in this coroutine's own frame.
    auto hosts = co_await fetch_routes_from_server(*queries, server, std::move(ids));
    co_return ServerAnswer{server, std::move(hosts)};
}

// Merges one server's answer into the records of the asked hosts.
void merge_answer(std::vector<HostRoutes>& merged, std::set<uint64_t>& seen_online,
                  const SocketAddress& primary, const ServerAnswer& answer) {
    // The answer must hold hosts: collect_host_routes skips failed ones before it calls this.
    for (const auto& host : *answer.hosts) {
        auto record = std::find_if(merged.begin(), merged.end(), [&](const HostRoutes& r) {
            return r.status.id == host.status.id;
        });
        // Hosts nobody asked about are dropped, so the merge never grows beyond the asked IDs.
        if (record == merged.end()) {
            continue;
        }
        // An online report from either server counts; collect_host_routes compares this set with
        // the asked IDs to stop early.
        if (host.status.online) {
            seen_online.insert(host.status.id);
        }
        // The primary's status stands whichever answer comes first. A host offline at the primary
        // but online at the second keeps the offline status here and gains a route, which
        // host_statuses later turns into online.
        if (same_socket_address(answer.server, primary)) {
            record->status = host.status;
        } else if (host.status.online) {
            // The second server reaches the host itself: one more relay route.
            record->routes.push_back(RelayRoute{answer.server, host.status.id});
        }
        // The places are shared by both answers, first come first served: with 6 routes held, only
        // two new ones fit. A duplicate takes no place.
        for (const auto& route : host.routes) {
            if (record->routes.size() >= kRoutesPerHost) {
                break;
            }
            if (!holds_route(record->routes, route)) {
                record->routes.push_back(route);
            }
        }
    }
}

// One collection and its measurement: the host's routes, fastest first.
asio::awaitable<Result<std::vector<MeasuredRoute>>> measure_once(const RouteQueries& queries,
                                                                 SocketAddress server,
                                                                 uint64_t id) {
    std::vector<uint64_t> ids{id};
    auto hosts = co_await collect_host_routes(queries, server, std::move(ids));
    if (!hosts) {
        co_return fail(std::move(hosts).error());
    }
    auto measured = co_await probe_routes_concurrently(queries, server, std::move(*hosts));
    // A host without a measured route has no entry in the map. That gives an empty list and not an
    // error, so the caller can tell "no route answered" from "no server answered".
    auto found = measured.find(id);
    if (found == measured.end()) {
        co_return std::vector<MeasuredRoute>{};
    }
    co_return std::move(found->second);
}

}  // namespace

// Has the signature of RouteQueries::pool and can be assigned there directly.
std::vector<SocketAddress> builtin_pool(const SocketAddress& server) {
    return quorvane::net::builtin_servers(server);
}

asio::awaitable<Result<std::vector<HostRoutes>>> fetch_routes_from_server(
    const RouteQueries& queries, SocketAddress server, std::vector<uint64_t> ids) {
    // The IDs are copied into the question because the cache lookup and the status question below
    // still need them.
    RvClientMessage question{RvClientMessage::GetRoutes{ids}};
    auto answer = co_await queries.exchange(server, std::move(question));
    if (!answer) {
        // An abandoned question says nothing: its server did not fail, nobody waits for it.
        auto cancel = co_await asio::this_coro::cancellation_state;
        // Either sign is enough: the error says Cancelled, or this coroutine was told to stop
        // while the exchange failed in another way. Without the second test, an abandoned question
        // would be logged as a silent server and answered from the cache.
        if (answer.error().is(ErrorKind::Cancelled) ||
            cancel.cancelled() != asio::cancellation_type::none) {
            co_return fail(std::move(answer).error());
        }
        const auto cached = queries.cache->lookup_cached_routes(server, ids);
        if (cached.empty()) {
            co_return fail(std::move(answer).error());
        }
        log_info(kTarget,
                 "сервер {} не ответил на поиск маршрутов ({}); проверяю ранее найденные серверы",
                 server, answer.error().full());
        // Gives one record per asked ID in the asked order. Asked for 5 and 9 with only 9 cached,
        // it returns a bare record for 5 and the cached one for 9.
        std::vector<HostRoutes> hosts;
        for (const uint64_t id : ids) {
            auto found = std::find_if(cached.begin(), cached.end(),
                                      [id](const HostRoutes& r) { return r.status.id == id; });
            hosts.push_back(found != cached.end() ? *found : not_online(id));
        }
        co_return hosts;
    }
    if (auto* routes = std::get_if<RvServerMessage::Routes>(&answer->message.value)) {
        // Caching comes first because the next line moves the hosts away. The cache therefore
        // receives the server's own figures, before this viewer's round trip is added.
        queries.cache->cache_host_routes(server, routes->hosts);
        co_return keep_first_hosts(std::move(routes->hosts), answer->rtt_us);
    }
    // Any other kind of answer, an error included, leads to a second question to the same server.
    co_return co_await fetch_statuses(queries, server, std::move(ids));
}

asio::awaitable<Result<std::vector<HostRoutes>>> collect_host_routes(const RouteQueries& queries,
                                                                     SocketAddress server,
                                                                     std::vector<uint64_t> ids) {
    // Without a pool function the configured server stands alone.
    std::vector<SocketAddress> servers =
        queries.pool ? queries.pool(server) : std::vector<SocketAddress>{server};
    // A single server needs no merge, and fetch_routes_from_server does the caching itself.
    if (servers.size() < 2) {
        co_return co_await fetch_routes_from_server(queries, server, std::move(ids));
    }
    // Only two servers are asked, however long the pool is.
    const SocketAddress second = servers[1];

    // The questions share one copy, since the loop below may stop while one of them still runs.
    const auto owned = std::make_shared<const RouteQueries>(queries);
    CompletionSet<ServerAnswer> questions(co_await asio::this_coro::executor);
    questions.start(ask_server(owned, server, ids));
    questions.start(ask_server(owned, second, ids));

    std::vector<HostRoutes> merged;
    // The records exist before any answer does: merge_answer only updates them, and the result
    // keeps the asked order.
    for (const uint64_t id : ids) {
        merged.push_back(not_online(id));
    }
    std::set<uint64_t> seen_online;
    const std::set<uint64_t> asked(ids.begin(), ids.end());
    std::optional<Error> last_error;
    bool answered = false;
    while (auto answer = co_await questions.next()) {
        if (!answer->hosts) {
            // One failed server does not end the collection; its error matters only if the other
            // gives no answer either.
            last_error = std::move(answer->hosts).error();
            continue;
        }
        answered = true;
        merge_answer(merged, seen_online, server, *answer);
        // Waits no longer once each asked host is online somewhere. Asked for 5 and 9, an answer
        // with only 5 online keeps the loop waiting for the other server.
        if (seen_online == asked) {
            break;
        }
    }
    if (!answered) {
        if (last_error) {
            co_return fail(std::move(*last_error));
        }
        co_return fail("Серверы недоступны");
    }
    // Stored under the configured server, the key that fetch_routes_from_server looks up when that
    // server fails.
    queries.cache->cache_host_routes(server, merged);
    co_return merged;
}

asio::awaitable<MeasuredHosts> probe_routes_concurrently(const RouteQueries& queries,
                                                         SocketAddress primary,
                                                         std::vector<HostRoutes> hosts) {
    MeasuredHosts results;
    // An online host with a round trip from the primary already has a measured route through it,
    // so that route needs no probe.
    auto measured_by_primary = [&](const HostRoutes& host) {
        return host.status.online && host.status.relay_rtt_us.has_value();
    };
    for (const auto& host : hosts) {
        if (measured_by_primary(host)) {
            results[host.status.id].push_back({primary, host.status.id, *host.status.relay_rtt_us});
        }
    }

    // Routes are grouped by server, so one question covers many hosts: numbers 3 and 4 on the same
    // relay become one probe with both.
    std::vector<RouteProbe> probes;
    for (const auto& host : hosts) {
        for (const auto& route : host.routes) {
            // Probing this one too would list the same route twice.
            if (same_socket_address(route.server, primary) && measured_by_primary(host)) {
                continue;
            }
            auto probe = std::find_if(probes.begin(), probes.end(), [&](const RouteProbe& p) {
                return same_socket_address(p.server, route.server);
            });
            if (probe == probes.end()) {
                if (probes.size() >= kProbedServers) {
                    // Goes on instead of stopping, because a later route may use a server that
                    // already has its probe.
                    continue;
                }
                probes.push_back(RouteProbe{route.server, {}});
                // push_back may move the elements, so the iterator from the search is no longer
                // valid.
                probe = std::prev(probes.end());
            }
            auto& ids = probe->ids;
            if (ids.size() < kIdsPerProbe &&
                std::find(ids.begin(), ids.end(), route.id) == ids.end()) {
                ids.push_back(route.id);
            }
        }
    }

    // No deadline while nothing is measured: a slow first route is better than none. Once there is
    // one, the others get only extra_wait.
    std::optional<std::chrono::steady_clock::time_point> deadline;
    if (!results.empty()) {
        deadline = std::chrono::steady_clock::now() + queries.extra_wait;
    }
    {
        // The set lives in this block so that leaving it abandons the probes still running.
        ProbeSet set(co_await asio::this_coro::executor, queries.exchange, std::move(probes));
        while (!set.exhausted()) {
            std::optional<ProbeOutcome> outcome;
            if (deadline) {
                // The deadline is one fixed point for all the polls, so a stream of answers cannot
                // prolong the wait.
                auto next = co_await with_deadline(set.poll_probe_set(), *deadline);
                if (!next) {
                    break;
                }
                outcome = std::move(*next);
            } else {
                outcome = co_await set.poll_probe_set();
            }
            if (!outcome) {
                break;
            }
            // A failed probe costs only the routes through its server.
            if (!outcome->result) {
                continue;
            }
            const auto* status =
                std::get_if<RvServerMessage::Status>(&outcome->result->message.value);
            if (status == nullptr) {
                continue;
            }
            // Leads the server's numbers back to the hosts. If host 900 is number 3 on this relay,
            // the status of 3 is recorded under 900.
            for (const auto& host : hosts) {
                for (const auto& route : host.routes) {
                    if (!same_socket_address(route.server, outcome->server)) {
                        continue;
                    }
                    auto reported = std::find_if(
                        status->hosts.begin(), status->hosts.end(),
                        [&](const HostStatus& s) { return s.id == route.id && s.online; });
                    if (reported == status->hosts.end() || !reported->relay_rtt_us) {
                        continue;
                    }
                    // A relay that reports 20,000 µs to the host and took 35,000 µs to answer
                    // gives a route of 55,000 µs.
                    results[host.status.id].push_back(
                        {route.server, route.id,
                         saturating_add(*reported->relay_rtt_us, outcome->result->rtt_us)});
                }
            }
            if (!deadline && !results.empty()) {
                deadline = std::chrono::steady_clock::now() + queries.extra_wait;
            }
        }
    }
    // Routes were added as probes finished. measure_routes and host_statuses both rely on the
    // first one being the fastest.
    for (auto& [id, routes] : results) {
        sort_measured_routes(routes);
    }
    co_return results;
}

asio::awaitable<Result<std::vector<MeasuredRoute>>> measure_routes(const RouteQueries& queries,
                                                                   SocketAddress server,
                                                                   uint64_t id) {
    auto first = co_await measure_once(queries, server, id);
    if (!first) {
        co_return first;
    }
    // Exactly 500,000 µs is still accepted; the second measurement starts above it.
    if (!first->empty() && first->front().rtt_us > kSlowFirstRouteUs) {
        log_info(kTarget, "первый маршрут медленный — повторная проверка до подключения");
        auto second = co_await measure_once(queries, server, id);
        // A second result replaces the first as a whole, even when it is slower. A failed or empty
        // one leaves the first in force.
        if (second && !second->empty()) {
            co_return second;
        }
    }
    co_return first;
}

std::vector<HostStatus> host_statuses(const std::vector<HostRoutes>& hosts,
                                      const MeasuredHosts& measured) {
    std::vector<HostStatus> statuses;
    for (const auto& host : hosts) {
        HostStatus status = host.status;
        auto found = measured.find(host.status.id);
        if (found != measured.end() && !found->second.empty()) {
            status.online = true;
            status.relay_rtt_us = found->second.front().rtt_us;
        } else if (!host.routes.empty()) {
            // Routes are known but none was measured: the host counts as online, and the reported
            // round trip is dropped because no measured route backs it.
            status.online = true;
            status.relay_rtt_us.reset();
        }
        statuses.push_back(status);
    }
    return statuses;
}

}  // namespace quorvane::net::rendezvous
