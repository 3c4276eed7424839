/*
 * Finds a host through several servers at once and returns the first connection to it that works.
 * The search merges measured routes with the server pool into an ordered candidate list and starts
 * one attempt per candidate, each later one delayed a little more. An attempt asks its server for
 * the host's addresses, dials the direct ones and the relayed one side by side and keeps the first
 * that connects. Both levels use a completion set local to their coroutine, so returning with a
 * winner cancels the losers. The winner carries its server connection in a link that closes it
 * when dropped.
 */
#include "net/rendezvous/locate_host.h"

#include <algorithm>
#include <utility>

#include <asio/this_coro.hpp>

#include "common/log.h"
#include "common/peer_text.h"
#include "common/runtime/select.h"
#include "common/runtime/timer_clock.h"
#include "net/connect.h"
#include "net/rendezvous/completion_set.h"
#include "net/rendezvous/route_measurement.h"
#include "net/rendezvous/server_health.h"
#include "proto/debug_text.h"
#include "proto/frames.h"

namespace quorvane::net::rendezvous {
namespace {

constexpr std::string_view kPoolTarget = "quorvane_net::rendezvous::pool";
constexpr std::string_view kTarget = "quorvane_net::rendezvous";

using quorvane::net::Connection;
using quorvane::net::SocketAddress;
using quorvane::net::SocketEndpoint;
using quorvane::proto::RvClientMessage;
using quorvane::proto::RvServerMessage;

struct Dialled {
    RouteTarget route;
    Result<Connection> connection;
};

asio::awaitable<Dialled> dial_direct(std::shared_ptr<SocketEndpoint> endpoint,
                                     SocketAddress address) {
    auto connection = co_await connect_peer_quic(endpoint, address);
    co_return Dialled{RouteTarget{RouteTarget::Direct{address}}, std::move(connection)};
}

// With a delay of zero or less the dial starts at once. A failed sleep is reported as a failed
// dial, so first_dial goes on with the others.
asio::awaitable<Dialled> dial_after_delay(std::chrono::milliseconds delay, SocketAddress address,
                                          std::shared_ptr<SocketEndpoint> endpoint) {
    if (delay.count() > 0) {
        auto slept = co_await sleep_for(*endpoint->clock, delay);
        if (!slept) {
            co_return Dialled{RouteTarget{RouteTarget::ViaServer{}},
                              fail(std::move(slept).error())};
        }
    }
    auto connection = co_await connect_peer_quic(endpoint, address);
    co_return Dialled{RouteTarget{RouteTarget::ViaServer{}}, std::move(connection)};
}

// The first connection of the dials, or the last dial error when none connects in time.
asio::awaitable<Result<Dialled>> first_dial(CompletionSet<Dialled>& dials,
                                            const quorvane::TimerClock& clock,
                                            std::chrono::milliseconds wait) {
    // Fixed once, so failing dials do not extend the wait: with a wait of 10 s and failures after
    // 2 s and 5 s, 5 s are left for the rest.
    const MonotonicInstant deadline = clock.now() + wait;
    std::optional<Error> last_error;
    while (!dials.empty()) {
        auto next = co_await select(dials.next(), sleep_until(clock, deadline));
        // Index 1 is the timer, whether the deadline passed or the sleep failed; dials still
        // running are left to the caller's set.
        if (next.index() == 1) {
            break;
        }
        auto dialled = std::get<0>(std::move(next));
        if (!dialled) {
            // Every dial task ended abnormally.
            break;
        }
        if (dialled->connection) {
            co_return std::move(*dialled);
        }
        log_debug(kTarget, "{}: {}", describe_route_target(dialled->route),
                  dialled->connection.error().full());
        last_error = std::move(dialled->connection).error();
    }
    if (last_error) {
        co_return fail(std::move(*last_error));
    }
    co_return fail("компьютер не отвечает");
}

struct AttemptOutcome {
    Candidate candidate;
    Result<LocatedHost> result;
};

asio::awaitable<AttemptOutcome> run_attempt(std::shared_ptr<SocketEndpoint> endpoint,
                                            Candidate candidate, bool allow_direct, size_t position,
                                            std::shared_ptr<const LocateSettings> settings) {
    // The settings live as long as the attempt, which may end after the search has returned.
    auto result =
        co_await connect_via_server(endpoint, candidate, allow_direct, position, *settings);
    co_return AttemptOutcome{candidate, std::move(result)};
}

}  // namespace

// Leaves the source with an empty connection; otherwise its destructor could close the connection
// that now belongs to this link.
ServerLink::ServerLink(ServerLink&& other) noexcept
    : server_(other.server_),
      connection_(std::exchange(other.connection_, {})),
      stream_(std::move(other.stream_)) {}

// Closes the connection held so far before taking the new one. Without the self check, assigning a
// link to itself would close its own connection.
ServerLink& ServerLink::operator=(ServerLink&& other) noexcept {
    if (this != &other) {
        close();
        server_ = other.server_;
        connection_ = std::exchange(other.connection_, {});
        stream_ = std::move(other.stream_);
    }
    return *this;
}

ServerLink::~ServerLink() {
    close();
}

// Can be called repeatedly: the connection is emptied after closing, so a later call, the
// destructor's included, does nothing.
void ServerLink::close() {
    if (connection_) {
        connection_.close(0, "viewer stopped");
        connection_ = {};
    }
}

// Measured routes come first in their given order, then the pool servers they lack; the last relay
// server, if given, moves to the end. Measured B, pool A, B, A, C and last relay server B give B,
// A, C and then A, C, B.
std::vector<Candidate> order_candidates(std::vector<MeasuredRoute> measured,
                                        const std::vector<SocketAddress>& pool, uint64_t id,
                                        const std::optional<SocketAddress>& last_relay_server) {
    std::vector<Candidate> candidates = std::move(measured);
    for (const auto& server : pool) {
        // Searches the growing list, so a server that the pool names twice is also added only
        // once.
        const bool known =
            std::any_of(candidates.begin(), candidates.end(),
                        [&](const Candidate& c) { return same_socket_address(c.server, server); });
        if (!known) {
            candidates.push_back(Candidate{server, id, kUnmeasuredRtt});
        }
    }
    if (last_relay_server) {
        std::stable_partition(candidates.begin(), candidates.end(), [&](const Candidate& c) {
            return !same_socket_address(c.server, *last_relay_server);
        });
    }
    return candidates;
}

asio::awaitable<Result<Connection>> connect_peer_quic(std::shared_ptr<SocketEndpoint> endpoint,
                                                      SocketAddress address) {
    auto crypto = quorvane::net::client_crypto_config({std::string(quorvane::net::kPeerAlpn)});
    if (!crypto) {
        co_return fail(std::move(crypto).error());
    }
    const quorvane::net::ClientConfig config{std::move(*crypto),
                                             quorvane::net::peer_transport_config()};
    auto connecting = quorvane::net::endpoint_connect(endpoint->endpoint, config, address);
    if (!connecting) {
        co_return fail(std::move(connecting).error());
    }
    co_return co_await connecting->established();
}

asio::awaitable<Result<LocatedHost>> connect_via_server(std::shared_ptr<SocketEndpoint> endpoint,
                                                        Candidate candidate, bool allow_direct,
                                                        size_t position,
                                                        const LocateSettings& settings) {
    const auto& limits = settings.limits;
    const quorvane::TimerClock& clock = *endpoint->clock;
    if (position > 0) {
        // Positions start one stagger apart: with 200 ms, say, 0, 1 and 2 start after 0, 200 and
        // 400 ms. The delay is not cut short when an earlier candidate fails.
        auto slept = co_await sleep_for(clock, limits.stagger * position);
        if (!slept) {
            co_return fail(std::move(slept).error());
        }
    }
    const SocketAddress server = candidate.server;

    auto connected = co_await select(
        quorvane::net::connect_server(*endpoint, server, settings.anchors, limits.connect),
        sleep_for(clock, limits.server_connect));
    if (connected.index() == 1) {
        co_return failf("сервер {} не отвечает", server);
    }
    auto connection = std::get<0>(std::move(connected));
    if (!connection) {
        co_return fail(std::move(connection).error());
    }
    auto opened = co_await connection->open_bi();
    if (!opened) {
        co_return fail(std::move(opened).error());
    }
    quorvane::net::BiStream stream = std::move(*opened);
    const RvClientMessage ask{
        RvClientMessage::Connect{quorvane::proto::kRvProtocolVersion, candidate.id}};
    auto written = co_await quorvane::proto::write_rv_message(stream.send, ask);
    if (!written) {
        co_return fail(std::move(written).error());
    }
    auto read = co_await select(quorvane::proto::read_rv_message(stream.recv),
                                sleep_for(clock, limits.server_answer));
    if (read.index() == 1) {
        co_return fail("сервер не ответил");
    }
    auto answer = std::get<0>(std::move(read));
    if (!answer) {
        co_return fail(std::move(answer).error());
    }
    if (auto* error = std::get_if<RvServerMessage::Error>(&answer->value)) {
        // The reason is text chosen by the server, so it is sanitized before it becomes an error
        // that may be logged.
        co_return fail(sanitize_peer_text(error->reason));
    }
    auto* target = std::get_if<RvServerMessage::Target>(&answer->value);
    if (target == nullptr) {
        co_return failf("неожиданный ответ сервера: {}", quorvane::proto::peer_debug_text(*answer));
    }

    // Nothing when every relay mapping of this endpoint carries a session already.
    const auto relayed = endpoint->socket->relay_peer_addr(server, target->relay_channel);
    std::vector<SocketAddress> direct;
    if (allow_direct) {
        // The list comes from the server: an address that stands for a relayed peer is no
        // place to dial, and a long list is not dialled at once.
        for (const auto& address : target->host_addrs) {
            // Counts only accepted addresses: the virtual ones that are skipped use up no place.
            if (direct.size() == kMostDirectDials) {
                break;
            }
            if (!quorvane::net::is_virtual_address(address)) {
                direct.push_back(address);
            }
        }
    }
    // Destroyed ahead of the server connection and stream declared above, so dials still running
    // when the coroutine ends are cancelled first.
    CompletionSet<Dialled> dials(co_await asio::this_coro::executor);
    for (const auto& address : direct) {
        dials.start(dial_direct(endpoint, address));
    }
    if (relayed) {
        // Direct addresses get a head start of relay_delay; with none to try, waiting would gain
        // nothing and the relay is dialled at once. Without a relay mapping, the direct dials
        // alone still make up the attempt.
        dials.start(
            dial_after_delay(direct.empty() ? std::chrono::milliseconds(0) : limits.relay_delay,
                             *relayed, endpoint));
    } else if (direct.empty()) {
        co_return fail("все каналы ретрансляции заняты другими сеансами");
    }
    auto dialled = co_await first_dial(dials, clock, limits.dial_wait);
    if (!dialled) {
        co_return fail(std::move(dialled).error());
    }
    // Two different connections: `dialled->connection` leads to the host, `connection` to the
    // server. The second moves into the link together with its stream, so it is not dropped when
    // this coroutine ends.
    co_return LocatedHost{std::move(*dialled->connection), dialled->route,
                          ServerLink(server, std::move(*connection), std::move(stream))};
}

asio::awaitable<Result<LocatedHost>> locate_host(std::shared_ptr<SocketEndpoint> endpoint,
                                                 SocketAddress server,
                                                 std::optional<SocketAddress> last_relay_server,
                                                 uint64_t id, bool allow_direct,
                                                 const LocateSettings& settings) {
    std::vector<MeasuredRoute> measured;
    // Measuring is optional: without an exchange function it is skipped, and when it fails the
    // pool alone supplies the candidates.
    if (settings.exchange) {
        RouteQueries queries;
        queries.exchange = settings.exchange;
        queries.pool = settings.pool;
        auto routes = co_await measure_routes(queries, server, id);
        if (routes) {
            measured = std::move(*routes);
        } else {
            log_debug(kPoolTarget, "измерение маршрутов: {}", routes.error().full());
        }
    }
    std::vector<SocketAddress> pool =
        settings.pool ? settings.pool(server) : std::vector<SocketAddress>{server};
    // Has to come before the merge, since order_candidates appends unmeasured servers in pool
    // order. Without a pool function the given server is the only entry.
    sort_servers_by_health(pool);
    const auto candidates = order_candidates(std::move(measured), pool, id, last_relay_server);

    const auto shared_settings = std::make_shared<const LocateSettings>(settings);
    CompletionSet<AttemptOutcome> attempts(co_await asio::this_coro::executor);
    for (size_t position = 0; position < candidates.size(); ++position) {
        attempts.start(
            run_attempt(endpoint, candidates[position], allow_direct, position, shared_settings));
    }
    std::optional<Error> last_error;
    // Results come in the order the attempts finish, not in candidate order: a later candidate
    // wins if it connects while those before it are still trying.
    while (auto outcome = co_await attempts.next()) {
        if (!outcome->result) {
            log_warn(kPoolTarget, "сервер {}: {}; пробую следующий маршрут",
                     outcome->candidate.server, outcome->result.error().full());
            last_error = std::move(outcome->result).error();
            continue;
        }
        log_info(kPoolTarget, "выбран сервер {} ({})", outcome->candidate.server,
                 describe_route_target(outcome->result->route));
        co_return std::move(*outcome->result);
    }
    // The error kept is that of the attempt that failed last. The general text remains for an
    // empty candidate list or for attempts that all ended without a result.
    if (last_error) {
        co_return fail(std::move(*last_error));
    }
    co_return fail("нет доступных маршрутов");
}

}  // namespace quorvane::net::rendezvous
