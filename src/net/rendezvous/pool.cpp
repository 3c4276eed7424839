/*
 * Keeps a host registered on its primary ID server and, when that server answers GetRoutes with
 * Routes, on the relays it lists as well. One task owns the table of backups and routes and the
 * primary's stream; each relay gets a task of its own that registers, serves and retries. Those
 * tasks never touch the table: they post events to a channel, and the loop turns current ones into
 * a fresh announcement to the primary. Relay lists arrive as messages on the primary connection
 * and start or cancel backup tasks. When the loop returns, its table goes with it, which cancels
 * the backups.
 */
#include "net/rendezvous/pool.h"

#include <map>
#include <utility>
#include <variant>
#include <vector>

#include <asio/this_coro.hpp>

#include "common/log.h"
#include "common/runtime/select.h"
#include "common/runtime/task.h"
#include "common/runtime/timeout.h"
#include "common/runtime/timer_clock.h"
#include "net/rendezvous/server_connection.h"
#include "proto/frames.h"

// GCC 12 pairs the coroutine frame's allocation through asio's recycling
// allocator with the wrong delete once enough is inlined: a false positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quorvane::net::rendezvous {
namespace {

using quorvane::proto::RelayRoute;
using quorvane::proto::RvClientMessage;
using quorvane::proto::RvServerMessage;

// Fills a select branch that must not fire. It sleeps in day-long stretches and finishes only with
// a cancellation error, once a sleep fails.
asio::awaitable<Status> never() {
    for (;;) {
        auto waiting = quorvane::sleep_for(std::chrono::hours(24));
        if (!co_await std::move(waiting)) {
            co_return fail(quorvane::task_cancelled());
        }
    }
}

// The supervisor's own books; only its task touches them.
struct Pool {
    struct Backup {
        // Must equal the generation in an event for that event to count. A relay dropped and
        // listed again gets a new number, so events still queued from its former task are ignored.
        uint64_t generation = 0;
        quorvane::TaskHandle<void> task;
    };
    std::map<SocketAddress, Backup> backups;
    // Holds only relays that also have an entry in `backups` and whose last accepted event was a
    // registration.
    std::map<SocketAddress, RelayRoute> routes;
    // Counts the tasks started for all relays together. It is raised before use, so the first task
    // gets 1.
    uint64_t generation = 0;
};

// Lists every known route each time, not just what changed. With no routes the message carries an
// empty list.
RvClientMessage announcement(const Pool& pool) {
    RvClientMessage::AnnounceRoutes message;
    for (const auto& [server, route] : pool.routes) {
        message.routes.push_back(route);
    }
    return message;
}

// The first relays of the list that are not the primary server, each once.
std::vector<SocketAddress> kept_relays(const std::vector<SocketAddress>& listed,
                                       const SocketAddress& primary) {
    std::vector<SocketAddress> kept;
    for (const auto& server : listed) {
        // The limit counts relays kept, not entries read: a primary among the first entries takes
        // up no place.
        if (kept.size() == kMaxRelayServers) {
            break;
        }
        if (!(server == primary)) {
            kept.push_back(server);
        }
    }
    return kept;
}

// Brings the backup tasks in line with a new list. Relays no longer listed lose their task and
// route together, so the announcement that follows leaves them out; new ones get a task, but enter
// `routes` only when that task reports a registration.
void follow_relay_list(Pool& pool, const std::vector<SocketAddress>& listed,
                       const Registration& primary, const asio::any_io_executor& executor,
                       const std::shared_ptr<SocketEndpoint>& endpoint,
                       const std::shared_ptr<const DeviceKey>& key,
                       const quorvane::UnboundedSender<BackupEvent>& events,
                       const RendezvousLimits& limits) {
    const auto kept = kept_relays(listed, primary.server);
    auto listed_now = [&](const SocketAddress& server) {
        return std::find(kept.begin(), kept.end(), server) != kept.end();
    };
    std::erase_if(pool.backups, [&](const auto& entry) {
        if (listed_now(entry.first)) {
            return false;
        }
        pool.routes.erase(entry.first);
        return true;  // dropping the handle cancels the task
    });
    for (const auto& server : kept) {
        // A relay that stays listed keeps its running task, and with it its registration and
        // route.
        if (pool.backups.contains(server)) {
            continue;
        }
        const uint64_t generation = ++pool.generation;
        pool.backups[server] = Pool::Backup{
            generation,
            quorvane::spawn(executor, run_backup_server(server, endpoint, key, events, generation,
                                                        primary.wake_agent, limits))};
    }
}

// Whether the event changed the books (it comes from a task still wanted).
bool take_backup_event(Pool& pool, const BackupEvent& event) {
    // Events wait in a channel, so one may arrive after its relay was dropped or given a newer
    // task. Accepting it would announce a route that no current task maintains.
    auto found = pool.backups.find(event.server);
    if (found == pool.backups.end() || found->second.generation != event.generation) {
        return false;
    }
    if (event.id) {
        pool.routes[event.server] = RelayRoute{event.server, *event.id};
    } else {
        pool.routes.erase(event.server);
    }
    // True for a failed attempt too, even if there was no route to erase, so the primary may
    // receive the same announcement again.
    return true;
}

asio::awaitable<Error> run_pool_mode(Registration primary, std::shared_ptr<SocketEndpoint> endpoint,
                                     std::shared_ptr<const DeviceKey> key,
                                     RendezvousLimits limits) {
    // Comes before `primary.recv` is moved into `messages`, while the registration is still whole.
    auto checking = check_wake_support(primary, *endpoint, limits);
    co_await std::move(checking);
    auto executor = co_await asio::this_coro::executor;
    Ticker neighbours(*endpoint->clock, limits.neighbours_period);
    Ticker relay_list(*endpoint->clock, limits.relay_servers_period);
    auto [event_sender, event_receiver] = quorvane::make_unbounded_channel<BackupEvent>();
    // Local to this coroutine on purpose: whichever return ends the loop destroys the task handles
    // and so cancels the backups.
    Pool pool;
    ServerMessages messages(executor, std::move(primary.recv));
    const Connection connection = primary.connection.get();
    for (;;) {
        std::optional<RvClientMessage> to_send;
        // Each branch named first: g++ 12 destroys the temporaries of a co_await expression
        // twice.
        auto on_tick = primary.wake_support ? neighbours.tick() : never();
        // The order of the arguments fixes the case numbers below: 0 server message, 1 neighbours
        // tick, 2 relay list tick, 3 backup event, 4 connection closed.
        auto racing = quorvane::select(messages.next(), std::move(on_tick), relay_list.tick(),
                                       event_receiver.recv(), connection.closed());
        auto event = co_await std::move(racing);
        switch (event.index()) {
            case 0: {
                auto message = std::get<0>(std::move(event));
                if (!message) {
                    co_return std::move(message).error();
                }
                // Handled here because it changes the pool's books; other messages go to
                // `handle_server_message`, as they need only the registration and endpoint.
                if (auto* relays = std::get_if<RvServerMessage::RelayServers>(&message->value)) {
                    follow_relay_list(pool, relays->servers, primary, executor, endpoint, key,
                                      event_sender, limits);
                    to_send = announcement(pool);
                    break;
                }
                auto handling =
                    handle_server_message(std::move(*message), primary, *endpoint, limits);
                if (auto handled = co_await std::move(handling); !handled) {
                    co_return std::move(handled).error();
                }
                break;
            }
            case 1:
                // Without wake support this branch is `never()`, which can only fail, so the wake
                // message below is sent only with support.
                if (!std::get<1>(event)) {
                    co_return std::move(std::get<1>(event)).error();
                }
                to_send = wake_neighbours_message(primary.wake_agent);
                break;
            case 2:
                if (!std::get<2>(event)) {
                    co_return std::move(std::get<2>(event)).error();
                }
                // The answer is not awaited here; it comes back through case 0 as a RelayServers
                // message.
                to_send = RvClientMessage::GetRelayServers{};
                break;
            case 3: {
                auto backup_event = std::get<3>(std::move(event));
                if (!backup_event) {
                    co_return std::move(backup_event).error();
                }
                if (take_backup_event(pool, *backup_event)) {
                    to_send = announcement(pool);
                }
                break;
            }
            default:
                co_return std::get<4>(std::move(event));
        }
        // The cases above only choose a message; this is where it is written. The write is
        // finished before the next select, so two messages chosen by this loop cannot overlap on
        // the stream, and a failed write ends pool mode.
        if (to_send) {
            auto writing = quorvane::proto::write_rv_message(primary.send, *to_send);
            if (auto written = co_await std::move(writing); !written) {
                co_return std::move(written).error();
            }
        }
    }
}

}  // namespace

asio::awaitable<Error> run_pool_supervisor(Registration primary,
                                           std::shared_ptr<SocketEndpoint> endpoint,
                                           std::shared_ptr<const DeviceKey> key,
                                           RendezvousLimits limits) {
    // Asks about the host's own ID, but only the kind of answer matters: the routes in it are not
    // read.
    auto asking = rv_exchange_once(*endpoint, primary.server,
                                   RvClientMessage::GetRoutes{{primary.id}}, limits.exchange);
    auto answer = co_await std::move(asking);
    // A failed exchange counts like any other answer than Routes, so an unanswered question does
    // not cost the primary registration.
    if (!answer || !std::holds_alternative<RvServerMessage::Routes>(answer->message.value)) {
        auto plain = run_server_connection(std::move(primary), std::move(endpoint), limits);
        co_return co_await std::move(plain);
    }
    auto pooled = run_pool_mode(std::move(primary), std::move(endpoint), std::move(key), limits);
    co_return co_await std::move(pooled);
}

asio::awaitable<void> run_backup_server(
    SocketAddress relay, std::shared_ptr<SocketEndpoint> endpoint,
    std::shared_ptr<const DeviceKey> key, quorvane::UnboundedSender<BackupEvent> events,
    uint64_t generation, std::shared_ptr<wol::WakeAgent> wake_agent, RendezvousLimits limits) {
    auto pause = limits.first_pause;
    for (;;) {
        auto proving = rv_prove_registration_within(endpoint, key, relay, limits);
        // Three outcomes: empty when time ran out, an error when registration failed, or a
        // registration. Hence the double dereference below.
        auto proof = co_await std::move(proving);
        if (proof && *proof) {
            Registration registration = std::move(**proof);
            quorvane::log_info(kPoolLogTarget, "резервный сервер {}: зарегистрирован, TCP={}",
                               relay, registration.via_tcp());
            (void)events.send(BackupEvent{relay, generation, registration.id});
            // Each pass builds a new registration, so the shared agent is copied in every time and
            // kept for the next one.
            registration.wake_agent = wake_agent;
            auto running = run_server_connection(std::move(registration), endpoint, limits);
            // Stays here for as long as the registration lives; the returned error says why it
            // ended.
            const Error ended = co_await std::move(running);
            // Cancellation comes from the supervisor letting go of the task, so it ends without
            // reporting a loss.
            if (ended.is(ErrorKind::Cancelled)) {
                co_return;
            }
            // A registration that succeeded wipes out the earlier back-off. The first retry after
            // a loss waits `first_pause`; if that attempt fails, the next wait is the one
            // `next_pause` gives.
            pause = limits.first_pause;
            (void)events.send(BackupEvent{relay, generation, std::nullopt});
            auto sleeping = quorvane::sleep_for(*endpoint->clock, pause);
            if (!co_await std::move(sleeping)) {
                co_return;
            }
            pause = next_pause(pause, limits.backup_pause_cap);
            continue;
        }
        if (proof) {
            if (proof->error().is(ErrorKind::Cancelled)) {
                co_return;
            }
            quorvane::log_debug(kPoolLogTarget, "регистрация на {}: {}", relay,
                                proof->error().full());
        } else {
            quorvane::log_debug(kPoolLogTarget, "регистрация на {}: таймаут", relay);
        }
        (void)events.send(BackupEvent{relay, generation, std::nullopt});
        // The relay was reported as unregistered before this wait, so the supervisor does not keep
        // announcing it meanwhile. A failed sleep ends the task.
        auto sleeping = quorvane::sleep_for(*endpoint->clock, pause);
        if (!co_await std::move(sleeping)) {
            co_return;
        }
        pause = next_pause(pause, limits.backup_pause_cap);
    }
}

}  // namespace quorvane::net::rendezvous
