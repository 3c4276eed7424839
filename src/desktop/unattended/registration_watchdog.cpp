/*
 * Watches whether an ID server still lists this host as online, and finishes with an error once it
 * does not. `watch_registration` first polls the shared host state until it shows an ID online,
 * then asks the server once per period through `ask_status`. `next_offline_count` folds each
 * answer into a running count, and a count of 2 ends the watch. Failures to ask are not taken as
 * signs of a lost registration.
 */
#include "desktop/unattended/registration_watchdog.h"

#include <variant>

#include <fmt/core.h>
#include <asio/this_coro.hpp>

#include "common/runtime/interval.h"
#include "common/runtime/timeout.h"
#include "common/runtime/timer_clock.h"
#include "net/endpoint.h"
#include "net/rendezvous/exchange_once.h"
#include "net/rendezvous/resolve_server_addr.h"
#include "net/servers.h"

// GCC 12 pairs the coroutine frame's allocation through asio's recycling
// allocator with the wrong delete once enough is inlined: a false positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quorvane::unattended {
namespace {

using quorvane::proto::RvClientMessage;
using quorvane::proto::RvServerMessage;

// What the server says of `id`, on a fresh client endpoint that is dropped afterwards.
asio::awaitable<Result<RvServerMessage>> ask_status(std::string server, uint64_t id,
                                                    std::chrono::milliseconds limit) {
    auto executor = co_await asio::this_coro::executor;
    auto endpoint = quorvane::net::open_endpoint(
        executor, quorvane::net::SocketAddress(asio::ip::address_v4::any(), 0), std::nullopt);
    if (!endpoint) {
        co_return fail(std::move(endpoint).error());
    }
    auto resolving = quorvane::net::rendezvous::resolve_server_addr(std::move(server));
    auto address = co_await std::move(resolving);
    if (!address) {
        // The endpoint was opened for this one question, so its tunnels are closed on this early
        // exit as well as after the exchange.
        endpoint->socket->close_tunnels();
        co_return fail(std::move(address).error());
    }
    quorvane::net::rendezvous::ExchangeLimits limits;
    limits.deadline = limit;
    auto asking = quorvane::net::rendezvous::rv_exchange_once(
        *endpoint, *address, RvClientMessage{RvClientMessage::GetStatus{{id}}}, limits);
    auto answer = co_await std::move(asking);
    endpoint->socket->close_tunnels();
    if (!answer) {
        co_return fail(std::move(answer).error());
    }
    // An error sent by the server becomes a failed result here, so the caller counts it like a
    // network failure and not as an offline answer.
    if (auto* error = std::get_if<RvServerMessage::Error>(&answer->message.value)) {
        co_return fail(error->reason);
    }
    if (!std::holds_alternative<RvServerMessage::Status>(answer->message.value)) {
        co_return failf("Неожиданный ответ статуса: {}", answer->message.value.index());
    }
    co_return std::move(answer->message);
}

// The ID once the host shows itself online with one.
asio::awaitable<Result<uint64_t>> registered_id(const host::HostState& state,
                                                std::chrono::milliseconds poll) {
    for (;;) {
        {
            // The inner block releases the status lock before the sleep below. Held across the
            // suspension, it would block the tasks that update the status for the whole poll
            // interval.
            const auto status = state.status.lock();
            if (status->id && std::holds_alternative<host::RegistrationState::Online>(
                                  status->registration.state)) {
                co_return *status->id;
            }
        }
        if (auto slept = co_await quorvane::sleep_for(poll); !slept) {
            co_return fail(std::move(slept).error());
        }
    }
}

}  // namespace

int next_offline_count(int count, uint64_t id, const Result<RvServerMessage>& answer) {
    // Only unbroken offline answers add up: offline, failure, offline gives 1, 0, 1 and the watch
    // goes on, while offline, offline gives 1, 2 and ends it.
    if (!answer) {
        return 0;
    }
    const auto* status = std::get_if<RvServerMessage::Status>(&answer->value);
    if (status == nullptr) {
        return 0;
    }
    for (const auto& host : status->hosts) {
        if (host.id == id) {
            return host.online ? 0 : count + 1;
        }
    }
    return 0;
}

asio::awaitable<Error> watch_registration(std::string server,
                                          std::shared_ptr<host::HostState> state,
                                          WatchdogLimits limits) {
    // `run_system_host` stops as soon as one of its parallel parts finishes, so this branch must
    // stay pending instead of returning. The length of the sleep has no other effect.
    if (quorvane::net::is_builtin_server(server)) {
        for (;;) {
            if (auto slept = co_await quorvane::sleep_for(std::chrono::hours(24)); !slept) {
                co_return std::move(slept).error();
            }
        }
    }
    auto id = co_await registered_id(*state, limits.id_poll);
    if (!id) {
        co_return std::move(id).error();
    }
    // The first tick comes at once and is used up below, so the first question waits one full
    // period. With the default 20 s, the second offline answer cannot come sooner than about 40 s
    // after the ID was seen online.
    Interval ticks(co_await asio::this_coro::executor, limits.period);
    if (auto first = co_await ticks.tick(); !first) {  // the immediate first tick
        co_return std::move(first).error();
    }
    int offline = 0;
    for (;;) {
        if (auto ticked = co_await ticks.tick(); !ticked) {
            co_return std::move(ticked).error();
        }
        // The same limit is passed twice: inside it bounds the exchange alone, while the timeout
        // around the whole call also covers opening the endpoint and resolving the address.
        auto asking = ask_status(server, *id, limits.answer_limit);
        auto limited = quorvane::with_timeout(std::move(asking), limits.answer_limit);
        const Result<RvServerMessage> answer = co_await std::move(limited);
        offline = next_offline_count(offline, *id, answer);
        if (offline >= 2) {
            co_return Error(kLostRegistrationText);
        }
    }
}

}  // namespace quorvane::unattended
