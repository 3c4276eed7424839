/*
 * Runs the wake agent as one detached coroutine that waits for either a timer tick or a control
 * datagram. A tick relists the networks, stores them in the agent, announces them and now and then
 * saves the neighbours; a datagram goes to `accept_beacon` and may be answered directly.
 * `start_wake_agent` loads the saved neighbours and subscribes to the socket before the coroutine
 * starts. `send_lan_beacons` serves both paths and works from the networks last stored in the
 * agent.
 */
#include "net/wol/agent_task.h"

#include <variant>

#include "common/runtime/blocking.h"
#include "common/runtime/interval.h"
#include "common/runtime/select.h"
#include "common/runtime/task.h"
#include "common/runtime/timeout.h"
#include "net/wol/beacon.h"
#include "net/wol/mac.h"

// GCC 12 pairs the coroutine frame's allocation through asio's recycling
// allocator with the wrong delete once enough is inlined: a false positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quorvane::net::wol {
namespace {

using quorvane::proto::Ipv4Addr;

// Holds the agent and the endpoint weakly while it waits, and locks them only for the handling of
// one event. Keeping a strong pointer across the wait at the top would keep both alive for as long
// as the task runs. Events are handled one at a time, so no datagram is received while a listing
// or a send is awaited.
asio::awaitable<void> run_wake_agent(std::weak_ptr<WakeAgent> weak_agent,
                                     std::weak_ptr<SocketEndpoint> weak_endpoint,
                                     quorvane::Receiver<ControlDatagram> datagrams,
                                     NetworkLister list_networks,
                                     std::chrono::steady_clock::duration period) {
    quorvane::Interval ticks(co_await asio::this_coro::executor, period);
    const MonotonicClock* clock = nullptr;
    if (auto agent = weak_agent.lock()) {
        clock = agent->services.clock;
    } else {
        co_return;
    }
    MonotonicInstant last_write = clock->now();
    for (;;) {
        // Each branch named first: g++ 12 destroys the temporaries of a co_await expression
        // twice.
        auto on_tick = ticks.tick();
        auto on_datagram = datagrams.recv();
        auto racing = quorvane::select(std::move(on_tick), std::move(on_datagram));
        auto event = co_await std::move(racing);
        if (event.index() == 1 && !std::get<1>(event)) {
            co_return;  // the channel closed: a newer agent took the socket over
        }
        if (event.index() == 0 && !std::get<0>(event)) {
            co_return;
        }
        auto agent = weak_agent.lock();
        auto endpoint = weak_endpoint.lock();
        if (!agent || !endpoint) {
            co_return;
        }
        if (event.index() == 1) {
            ControlDatagram datagram = std::move(*std::get<1>(std::move(event)));
            // Only an Added outcome is answered, and only to its sender, so the new neighbour need
            // not wait for the next tick. It also restarts the write period, as a periodic save
            // does.
            if (accept_beacon(*agent, datagram.source, datagram.payload) == BeaconOutcome::Added) {
                last_write = clock->now();
                auto answering = send_lan_beacons(*agent, *endpoint, datagram.source);
                co_await std::move(answering);
            }
            continue;
        }
        // The lister blocks, so it runs away from this coroutine's executor. The lambda takes a
        // copy because the next tick needs the lister again.
        auto listing = quorvane::spawn_blocking([list_networks] { return list_networks(); });
        auto listed = co_await std::move(listing);
        if (listed) {
            // Has to come before the send, which reads the networks back from the agent.
            set_local_networks(*agent, *listed);
            auto announcing = send_lan_beacons(*agent, *endpoint);
            co_await std::move(announcing);
        } else {
            // After a failed listing the old networks are dropped, so datagrams arriving before
            // the next tick are not answered from outdated addresses.
            clear_local_networks(*agent);
        }
        // One reading of the clock decides the write and dates it: a second one, taken after
        // the file is written, would date it by however long the write took.
        const MonotonicInstant now = clock->now();
        if (now - last_write > kNeighbourWriteEvery) {
            save_neighbours(agent->file, agent->neighbours);
            last_write = now;
        }
    }
}

}  // namespace

std::shared_ptr<WakeAgent> start_wake_agent(const asio::any_io_executor& executor,
                                            const std::shared_ptr<SocketEndpoint>& endpoint,
                                            std::shared_ptr<const DeviceKey> key,
                                            const std::filesystem::path& data_folder,
                                            NetworkLister list_networks, AgentServices services,
                                            std::chrono::steady_clock::duration tick) {
    // Has to run before the next statement, which moves `key` and `services` away.
    auto loaded = load_neighbours(data_folder, key->public_key(), services.unix_now);
    auto agent = std::make_shared<WakeAgent>(std::move(loaded.file), std::move(key),
                                             std::move(loaded.neighbours), std::move(services));
    auto datagrams = endpoint->socket->subscribe_control(32);
    // The task receives weak pointers, so the caller must keep the returned agent and the endpoint
    // for as long as the agent should run.
    quorvane::spawn(executor, run_wake_agent(agent, endpoint, std::move(datagrams),
                                             std::move(list_networks), tick))
        .detach();
    return agent;
}

// Both references are used across suspensions, so the caller must keep the agent and the endpoint
// alive until the send finishes.
asio::awaitable<void> send_lan_beacons(const WakeAgent& agent, const SocketEndpoint& endpoint,
                                       std::optional<SocketAddress> target) {
    for (const auto& network : snapshot_local_networks(agent)) {
        const auto broadcast = directed_broadcast_addr(network.ipv4, network.prefix);
        if (!broadcast) {
            continue;
        }
        SocketAddress destination(*broadcast, kBeaconPort);
        if (target) {
            if (!target->address().is_v4() ||
                !same_subnet(target->address().to_v4(), network.ipv4, network.prefix)) {
                continue;
            }
            destination = *target;
        }
        // MAC, address and prefix are under the signature, so each network needs a beacon of its
        // own.
        const auto beacon = sign_beacon(*agent.key, network.mac, network.ipv4, network.prefix,
                                        agent.services.unix_now());
        auto sending = endpoint.socket->send_control(destination, asio::ip::address(network.ipv4),
                                                     quorvane::proto::encode_beacon(beacon));
        // The limit applies to each network separately. The result is dropped so that a send that
        // timed out does not keep the beacon from the remaining networks.
        auto limited = quorvane::with_timeout(std::move(sending), kBeaconSendLimit);
        (void)co_await std::move(limited);
    }
}

}  // namespace quorvane::net::wol
