/*
 * Keeps one host registered in an endless loop: prove the key, report the new ID, serve the
 * registration until it ends, report the loss, pause, try again. `register_host` owns the retries
 * and the events, while `registered_phase` runs a single confirmed registration by racing server
 * messages, a status-checking task, the connection's closing, route list changes and a ticker.
 * Writes to the registration stream are awaited one after another in that phase, so they do not
 * interleave. A closing endpoint or a Cancelled error ends the whole task without a loss event.
 */
#include "net/rendezvous/register_host.h"

#include <utility>
#include <variant>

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

using quorvane::proto::RvClientMessage;
using quorvane::proto::RvServerMessage;

// Waits until cancelled.
asio::awaitable<Status> never() {
    // Stands in for a select branch that is switched off. A sleep that runs its full day just
    // starts again, so the branch completes only when the sleep fails.
    for (;;) {
        auto waiting = quorvane::sleep_for(std::chrono::hours(24));
        if (!co_await std::move(waiting)) {
            co_return fail(quorvane::task_cancelled());
        }
    }
}

// Every `status_period`, asks the server whether it still sees `id` online; ends with the
// first failed question or with "сервер потерял регистрацию".
asio::awaitable<Error> check_status(std::shared_ptr<SocketEndpoint> endpoint, SocketAddress server,
                                    uint64_t id, RendezvousLimits limits) {
    for (;;) {
        // Sleeping first means that the first question goes out one full period after the task
        // starts, not right after registering.
        auto sleeping = quorvane::sleep_for(*endpoint->clock, limits.status_period);
        if (auto slept = co_await std::move(sleeping); !slept) {
            co_return std::move(slept).error();
        }
        auto asking =
            rv_exchange_once(*endpoint, server, RvClientMessage::GetStatus{{id}}, limits.exchange);
        auto answer = co_await std::move(asking);
        if (!answer) {
            co_return std::move(answer).error();
        }
        // Only an entry for `id` marked offline counts as a loss. Another kind of answer, or a
        // status that does not list `id`, changes nothing and the next question follows a period
        // later.
        if (const auto* status = std::get_if<RvServerMessage::Status>(&answer->message.value)) {
            for (const auto& host : status->hosts) {
                if (host.id == id && !host.online) {
                    co_return Error("сервер потерял регистрацию");
                }
            }
        }
    }
}

// Finds out by trying: asks for the routes of the host's own ID and looks at the kind of answer. A
// failed or timed out exchange also gives false, and the caller keeps that result until the next
// registration.
asio::awaitable<bool> routes_supported(const SocketEndpoint& endpoint, SocketAddress server,
                                       uint64_t id, const RendezvousLimits& limits) {
    auto asking =
        rv_exchange_once(endpoint, server, RvClientMessage::GetRoutes{{id}}, limits.exchange);
    auto answer = co_await std::move(asking);
    co_return answer&& std::holds_alternative<RvServerMessage::Routes>(answer->message.value);
}

// Sends the list without this server's own routes. When nothing is left the message still goes out
// with an empty list, which lets an earlier announcement be replaced. No reply is awaited here.
asio::awaitable<Status> announce(Registration& registration, RelayRoutes routes) {
    RvClientMessage::AnnounceRoutes message{routes_for(routes, registration.server)};
    auto writing = quorvane::proto::write_rv_message(registration.send, RvClientMessage{message});
    co_return co_await std::move(writing);
}

// The registered phase; nothing when it ended without an error.
asio::awaitable<std::optional<Error>> registered_phase(Registration& registration,
                                                       std::shared_ptr<SocketEndpoint> endpoint,
                                                       quorvane::WatchReceiver<RelayRoutes>& routes,
                                                       const RendezvousLimits& limits) {
    // Must finish before the loop, which reads `registration.wake_support` on each pass to decide
    // whether the ticker takes part.
    auto checking = check_wake_support(registration, *endpoint, limits);
    co_await std::move(checking);
    auto asking = routes_supported(*endpoint, registration.server, registration.id, limits);
    const bool with_routes = co_await std::move(asking);
    auto executor = co_await asio::this_coro::executor;
    Ticker neighbours(*endpoint->clock, limits.neighbours_period);
    // Runs beside the loop as a task of its own, so a slow status answer does not delay the
    // handling of server messages. It gets its own share of `endpoint`.
    auto status = quorvane::spawn(
        executor, check_status(endpoint, registration.server, registration.id, limits));
    // The receiving half moves into `messages`, so `registration.recv` must not be read from here
    // on. The sending half stays in `registration`, where announcements, wake messages and
    // `handle_server_message` use it.
    ServerMessages messages(executor, std::move(registration.recv));
    const Connection connection = registration.connection.get();
    // The first pass announces the current list.
    bool announce_now = with_routes;
    for (;;) {
        // The list is read just before it is sent, not when the change was noticed, so the server
        // gets the newest one. Going back to the top then starts a fresh race with the flag
        // cleared.
        if (announce_now) {
            announce_now = false;
            auto announcing = announce(registration, routes.borrow_and_update());
            if (auto announced = co_await std::move(announcing); !announced) {
                co_return std::move(announced).error();
            }
            continue;
        }
        // Each branch named first: g++ 12 destroys the temporaries of a co_await expression
        // twice.
        auto on_routes = with_routes ? routes.changed() : never();
        // The order of the select arguments fixes the case numbers below: 0 message, 1 status
        // task, 2 closed connection, 3 routes, 4 ticker. Adding or moving a branch means
        // renumbering the switch.
        auto on_tick = registration.wake_support ? neighbours.tick() : never();
        auto racing = quorvane::select(messages.next(), status.join(), connection.closed(),
                                       std::move(on_routes), std::move(on_tick));
        auto event = co_await std::move(racing);
        switch (event.index()) {
            case 0: {
                auto message = std::get<0>(std::move(event));
                if (!message) {
                    co_return std::move(message).error();
                }
                auto handling =
                    handle_server_message(std::move(*message), registration, *endpoint, limits);
                if (auto handled = co_await std::move(handling); !handled) {
                    co_return std::move(handled).error();
                }
                break;
            }
            case 1: {
                // `check_status` returns only when something went wrong, so its end always ends
                // the phase. The error is either the one it returned or, when the join itself
                // failed, the join's.
                auto ended = std::get<1>(std::move(event));
                co_return ended ? std::move(*ended) : std::move(ended).error();
            }
            case 2:
                co_return Error("соединение с сервером закрыто");
            case 3:
                // A failed wait on the route list ends the phase with no error: `register_host`
                // then skips the warning but still reports the loss and registers again after the
                // pause.
                if (!std::get<3>(event)) {
                    co_return std::nullopt;
                }
                // Only marks the work; the next pass does the sending, through the same path as
                // the first announcement.
                announce_now = true;
                break;
            default: {
                if (!std::get<4>(event)) {
                    co_return std::move(std::get<4>(event)).error();
                }
                auto writing = quorvane::proto::write_rv_message(
                    registration.send, wake_neighbours_message(registration.wake_agent));
                if (auto written = co_await std::move(writing); !written) {
                    co_return std::move(written).error();
                }
                break;
            }
        }
    }
}

}  // namespace

// Keeps the order of the remaining routes. For routes on servers A, B, A and `server` A, the
// result is the single route on B.
RelayRoutes routes_for(const RelayRoutes& routes, const SocketAddress& server) {
    RelayRoutes out;
    for (const auto& route : routes) {
        if (!(route.server == server)) {
            out.push_back(route);
        }
    }
    return out;
}

asio::awaitable<void> register_host(SocketAddress server, std::shared_ptr<SocketEndpoint> endpoint,
                                    std::shared_ptr<const DeviceKey> key,
                                    quorvane::UnboundedSender<RegistrationEvent> events,
                                    quorvane::WatchReceiver<RelayRoutes> routes,
                                    std::shared_ptr<wol::WakeAgent> wake_agent,
                                    RendezvousLimits limits) {
    // Grows through `next_pause` after each wait and returns to `first_pause` on each confirmed
    // proof, so a registration lost after long service is retried after the first, not the grown,
    // pause.
    auto pause = limits.first_pause;
    for (;;) {
        auto proving = rv_prove_registration_within(endpoint, key, server, limits);
        auto proof = co_await std::move(proving);
        // Tested before the proof is looked at, because a closing endpoint can make the attempt
        // fail, and that should be neither logged nor reported as a lost registration.
        if (endpoint->endpoint.closing()) {
            co_return;
        }
        // Two layers to tell apart: an empty optional means the whole proof timed out, a filled
        // one holds either the registration or the error that stopped it.
        if (proof && *proof) {
            // Lives only in this block. Leaving it destroys the registration and closes its
            // connection before the loss event is sent and the pause begins, so two registrations
            // of this task never overlap.
            Registration registration = std::move(**proof);
            // Logged before the driver hears of it, so the line is there when it reacts.
            quorvane::log_info(kRegistrationLogTarget, "сервер {}: регистрация {} готова", server,
                               registration.id);
            (void)events.send(RegistrationEvent{server, registration.id, registration.via_tcp()});
            pause = limits.first_pause;
            // Set before the phase starts, since the ticker branch builds its message from it.
            registration.wake_agent = wake_agent;
            auto running = registered_phase(registration, endpoint, routes, limits);
            const auto ended = co_await std::move(running);
            // The host stopping closes the endpoint: a normal end, not a loss to warn of.
            if (endpoint->endpoint.closing()) {
                co_return;
            }
            if (ended) {
                if (ended->is(ErrorKind::Cancelled)) {
                    co_return;
                }
                // Losing a confirmed registration is a warning, while failed attempts below are
                // logged at debug level, so a server that stays down does not fill the log with
                // warnings on each retry.
                quorvane::log_warn(kRegistrationLogTarget,
                                   "сервер {}: {}; другие регистрации продолжают работать", server,
                                   ended->full());
            }
        } else if (proof) {
            if (proof->error().is(ErrorKind::Cancelled)) {
                co_return;
            }
            quorvane::log_debug(kRegistrationLogTarget, "сервер {}: {}", server,
                                proof->error().full());
        } else {
            quorvane::log_debug(kRegistrationLogTarget, "сервер {}: таймаут регистрации", server);
        }
        (void)events.send(RegistrationEvent{server, std::nullopt, false});
        // The event goes out before the wait, so the driver knows of the loss during the pause. A
        // sleep that fails ends the task instead of starting another attempt.
        auto sleeping = quorvane::sleep_for(*endpoint->clock, pause);
        if (!co_await std::move(sleeping)) {
            co_return;
        }
        pause = next_pause(pause, limits.registration_pause_cap);
    }
}

}  // namespace quorvane::net::rendezvous
