/*
 * Keeps the host registered by one of two roads, chosen by the configured server. On the built-in
 * road one task per server reports into a common event channel, and a single loop folds the events
 * into a map of live registrations, from which it publishes relay routes back to the tasks and
 * derives the status shown. The plain road makes one attempt after another with a pause between,
 * each lasting as long as its pool supervisor. The wake agent has to be stored in the state before
 * either road starts, since both read it from there.
 */
#include "desktop/host/registration_loop.h"

#include <map>
#include <optional>
#include <utility>
#include <vector>

#include <asio/this_coro.hpp>

#include "common/log.h"
#include "common/runtime/channel.h"
#include "common/runtime/task.h"
#include "common/runtime/timer_clock.h"
#include "common/runtime/watch.h"
#include "net/rendezvous/pool.h"
#include "net/rendezvous/register_host.h"
#include "net/rendezvous/resolve_server_addr.h"
#include "net/servers.h"
#include "net/wol/adapters.h"
#include "net/wol/agent_task.h"
#include "os/linux/known_folders.h"
#include "proto/device_id.h"

// GCC 12 pairs the coroutine frame's allocation through asio's recycling
// allocator with the wrong delete once enough is inlined: a false positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quorvane::host {
namespace {

namespace rv = quorvane::net::rendezvous;
using quorvane::net::SocketAddress;
using quorvane::net::SocketEndpoint;

constexpr std::string_view kTarget = "quorvane::host";

// What the status shows of the built-in road.
struct Shown {
    std::optional<uint64_t> id;  // absent: no registration
    // Taken from the first live server in list order, which need not be the one that issued the ID
    // shown.
    bool via_tcp = false;
    // Lets the event loop skip events that change nothing on display.
    bool operator==(const Shown&) const = default;
};

void set_registration(HostState& state, RegistrationState::Offline offline) {
    // The lock is held by a temporary that ends with this statement, so the repaint runs without
    // it.
    state.status.lock()->registration.state = std::move(offline);
    state.repaint();
}

// The hook may be empty. It runs before the status lock is taken, so it may take its time or read
// the status itself.
void show_online(HostState& state, const IssuedIdHook& issued_id, uint64_t id, bool via_tcp) {
    if (issued_id) {
        issued_id(id);
    }
    {
        // ID and state change under one lock, so no reader holding it sees Online beside the
        // previous ID.
        auto status = state.status.lock();
        status->id = id;
        status->registration.state = RegistrationState::Online{via_tcp};
    }
    state.repaint();
}

// The state the built-in road shows for the live registrations.
Shown shown_for(const std::vector<SocketAddress>& servers,
                const std::map<SocketAddress, std::pair<uint64_t, bool>>& live,
                const std::optional<Shown>& last) {
    // Walks the server list rather than the map, whose order is that of the addresses: the list
    // decides which live server comes first.
    const SocketAddress* first_live = nullptr;
    for (const auto& server : servers) {
        if (live.contains(server)) {
            first_live = &server;
            break;
        }
    }
    // An empty server list also ends here, so front() below always has an element.
    if (!first_live) {
        return Shown{};
    }
    Shown shown;
    shown.via_tcp = live.at(*first_live).second;
    // The first server's ID wins while it is live; otherwise the ID already shown stays, so that
    // losing one server does not change the number. With servers A and B: B registers first with 7
    // and 7 is shown; A then brings 5 and 5 is shown; A drops and 5 stays, though B still holds 7.
    // Only when both are gone is the ID forgotten, and B coming back alone shows 7.
    if (auto configured = live.find(servers.front()); configured != live.end()) {
        shown.id = configured->second.first;
    } else if (last && last->id) {
        shown.id = last->id;
    } else {
        shown.id = live.at(*first_live).first;
    }
    return shown;
}

asio::awaitable<void> builtin_road(std::string server, std::shared_ptr<SocketEndpoint> endpoint,
                                   std::shared_ptr<HostState> state,
                                   std::shared_ptr<const quorvane::net::DeviceKey> key,
                                   IssuedIdHook issued_id, rv::RendezvousLimits limits) {
    auto resolving = rv::resolve_server_addr(server);
    auto resolved = co_await std::move(resolving);
    if (!resolved) {
        log_error(kTarget, "сервер ID: {}", resolved.error().full());
        co_return;
    }
    const auto servers = quorvane::net::builtin_servers(*resolved);
    auto executor = co_await asio::this_coro::executor;
    auto [events_sender, events] = make_unbounded_channel<rv::RegistrationEvent>();
    auto [routes, routes_receiver] = make_watch<rv::RelayRoutes>({});
    std::vector<TaskHandle<void>> tasks;
    // Copied out under the lock once, before the tasks start, so that they all get the same agent.
    const std::shared_ptr<quorvane::net::wol::WakeAgent> agent = *state->wake_agent.lock();
    for (const auto& each : servers) {
        tasks.push_back(spawn(executor, rv::register_host(each, endpoint, key, events_sender,
                                                          routes_receiver, agent, limits)));
    }
    // Gives up this coroutine's own sender: the channel can then close once the tasks' senders are
    // gone, which is what ends the loop below. Kept, it would leave recv waiting forever.
    events_sender = {};
    routes_receiver = {};
    std::map<SocketAddress, std::pair<uint64_t, bool>> live;
    std::optional<Shown> last;
    for (;;) {
        auto event = co_await events.recv();
        if (!event) {
            co_return;
        }
        if (event->id) {
            live[event->server] = {*event->id, event->via_tcp};
        } else {
            // Erasing a server that never registered does nothing, so a first failure needs no
            // case of its own.
            live.erase(event->server);
        }
        // The routes are rebuilt whole from the map and sent before the check for an unchanged
        // status, because a second server's registration matters to the tasks even when the
        // display stays as it was.
        rv::RelayRoutes published;
        for (const auto& [each, registered] : live) {
            published.push_back({each, registered.first});
        }
        routes.send_replace(std::move(published));
        const Shown shown = shown_for(servers, live, last);
        // Nothing has been shown before the first event, so that one always reaches the status,
        // even when it only says that no server answers.
        if (last && *last == shown) {
            continue;
        }
        // A change of transport alone also comes this way, so the hook can be told the same ID
        // again.
        if (shown.id) {
            show_online(*state, issued_id, *shown.id, shown.via_tcp);
        } else {
            set_registration(*state, RegistrationState::Offline{std::string(kNoServersText)});
        }
        last = shown;
    }
}

// One attempt of the plain road: the error that ended it, or nothing when the pool
// supervisor returned without one.
asio::awaitable<Error> plain_attempt(const std::string& server,
                                     const std::shared_ptr<SocketEndpoint>& endpoint,
                                     const std::shared_ptr<HostState>& state,
                                     const std::shared_ptr<const quorvane::net::DeviceKey>& key,
                                     const IssuedIdHook& issued_id,
                                     const rv::RendezvousLimits& limits, bool& registered) {
    auto resolving = rv::resolve_server_addr(server);
    auto resolved = co_await std::move(resolving);
    if (!resolved) {
        co_return std::move(resolved).error();
    }
    auto local = endpoint->local_addr();
    if (!local) {
        co_return std::move(local).error();
    }
    // The whole proof is limited, so a server that accepts the connection and never
    // answers cannot hold the host at "connecting".
    auto proving = rv::rv_prove_registration_within(endpoint, key, *resolved, limits);
    auto outcome = co_await std::move(proving);
    // There are two layers: an empty outcome means the time limit ran out, while an error inside
    // it comes from the proof itself.
    if (!outcome) {
        co_return Error("таймаут регистрации");
    }
    auto proof = std::move(*outcome);
    if (!proof) {
        co_return std::move(proof).error();
    }
    const uint64_t id = proof->id;
    const bool via_tcp = proof->via_tcp();
    if (via_tcp) {
        log_info(kTarget, "сервер ID: этот компьютер — {}, связь через TCP (UDP закрыт)",
                 quorvane::proto::format_device_id(id));
    } else {
        log_info(kTarget, "сервер ID: этот компьютер — {}, внешний адрес {}",
                 quorvane::proto::format_device_id(id), proof->public_addr);
    }
    // Set only once the proof has succeeded, so that the caller can tell a lost registration from
    // an attempt that never got one.
    registered = true;
    show_online(*state, issued_id, id, via_tcp);
    // The agent goes in before the proof is moved into the supervisor on the next line.
    proof->wake_agent = *state->wake_agent.lock();
    auto supervising = rv::run_pool_supervisor(std::move(*proof), endpoint, key, limits);
    co_return co_await std::move(supervising);
}

asio::awaitable<void> plain_road(std::string server, std::shared_ptr<SocketEndpoint> endpoint,
                                 std::shared_ptr<HostState> state,
                                 std::shared_ptr<const quorvane::net::DeviceKey> key,
                                 IssuedIdHook issued_id, rv::RendezvousLimits limits) {
    auto pause = limits.first_pause;
    for (;;) {
        state->status.lock()->registration.state = RegistrationState::NotRegistered{};
        state->repaint();
        bool registered = false;
        // The attempt holds references to this frame's variables, so it has to be awaited before
        // they go out of scope.
        auto attempting =
            plain_attempt(server, endpoint, state, key, issued_id, limits, registered);
        const Error ended = co_await std::move(attempting);
        // The host stopping closes the endpoint: a normal end, not a loss to warn of.
        if (ended.is(ErrorKind::Cancelled) || endpoint->endpoint.closing()) {
            co_return;
        }
        // Reset before the sleep: after a registration is lost the first wait is the short one
        // again, and only attempts that fail in a row lengthen it.
        if (registered) {
            pause = limits.first_pause;
        }
        const std::string text =
            ended.message().empty() ? std::string("связь с сервером прервана") : ended.full();
        log_warn(kTarget, "сервер ID: {}", text);
        set_registration(*state, RegistrationState::Offline{text});
        auto sleeping = sleep_for(*endpoint->clock, pause);
        // A sleep that did not run its course ends the road instead of starting another attempt.
        if (!co_await std::move(sleeping)) {
            co_return;
        }
        pause = rv::next_pause(pause, limits.driver_pause_cap);
    }
}

}  // namespace

asio::awaitable<void> host_registration_loop(std::string server,
                                             std::shared_ptr<SocketEndpoint> endpoint,
                                             std::shared_ptr<HostState> state,
                                             quorvane::net::DeviceKey key, IssuedIdHook issued_id,
                                             rv::RendezvousLimits limits) {
    // One constant key is shared by the wake agent and whichever road runs, instead of a copy for
    // each.
    auto shared_key = std::make_shared<const quorvane::net::DeviceKey>(std::move(key));
    // This PC's wake agent, beside the folder of the viewer's wake file; a PC without that
    // folder hosts without one.
    if (auto folder = os::user_config_folder()) {
        auto executor = co_await asio::this_coro::executor;
        quorvane::net::wol::NetworkLister networks = quorvane::net::wol::list_local_networks;
        *state->wake_agent.lock() = quorvane::net::wol::start_wake_agent(
            executor, endpoint, shared_key, *folder, std::move(networks));
    } else {
        log_warn(kTarget, "пробуждение по сети: {}", folder.error().full());
    }
    if (quorvane::net::is_builtin_server(server)) {
        auto road = builtin_road(std::move(server), std::move(endpoint), std::move(state),
                                 std::move(shared_key), std::move(issued_id), limits);
        co_await std::move(road);
        co_return;
    }
    auto road = plain_road(std::move(server), std::move(endpoint), std::move(state),
                           std::move(shared_key), std::move(issued_id), limits);
    co_await std::move(road);
}

asio::awaitable<void> host_registration_loop_remembering_id(
    std::string server, std::shared_ptr<config::SharedConfig> settings,
    std::shared_ptr<SocketEndpoint> endpoint, std::shared_ptr<HostState> state,
    quorvane::net::DeviceKey key) {
    // The hook is called long after this line, so it keeps its own copy of the server name and a
    // share in the settings; the name is therefore copied, not moved, into the loop too.
    IssuedIdHook remember = [settings, server](uint64_t id) {
        config::remember_issued_id(*settings, server, id);
    };
    auto loop = host_registration_loop(server, std::move(endpoint), std::move(state),
                                       std::move(key), std::move(remember));
    co_await std::move(loop);
}

}  // namespace quorvane::host
