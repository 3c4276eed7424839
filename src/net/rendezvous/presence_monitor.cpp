// The presence monitor's loop and its presence round.
#include <asio/this_coro.hpp>

#include "common/runtime/interval.h"
#include "common/runtime/select.h"
#include "common/runtime/task.h"
#include "common/runtime/yield.h"
#include "net/rendezvous/presence.h"
#include "proto/device_id.h"

namespace quorvane::net::rendezvous {

asio::awaitable<std::unordered_map<std::string, PresenceState>> run_presence_round(
    PresenceTargets targets, PresenceServices services) {
    std::vector<uint64_t> ids;
    std::vector<std::string> id_texts;
    std::vector<std::string> addresses;
    for (const auto& target : targets.targets) {
        if (const auto id = quorvane::proto::parse_device_id(target)) {
            if (ids.size() < kPresenceIdsPerRound) {
                ids.push_back(*id);
            }
            id_texts.push_back(target);
        } else if (addresses.size() < kPresenceProbesPerRound) {
            addresses.push_back(target);
        }
    }
    auto executor = co_await asio::this_coro::executor;
    // The round owns its probes: releasing it cancels them.
    std::vector<TaskHandle<PresenceResults>> probes;
    if (!id_texts.empty()) {
        probes.push_back(spawn(executor, query_presence_by_id(std::move(ids), targets.server,
                                                              std::move(id_texts), services)));
    }
    for (auto& address : addresses) {
        probes.push_back(spawn(executor, query_presence_probe(std::move(address), services)));
    }
    std::unordered_map<std::string, PresenceState> merged;
    for (auto& probe : probes) {
        auto results = co_await probe.join();
        if (!results) {
            continue;
        }
        for (auto& [target, state] : *results) {
            merged.insert_or_assign(std::move(target), state);
        }
    }
    co_return merged;
}

asio::awaitable<void> run_presence_monitor(WatchReceiver<PresenceTargets> targets,
                                           PresenceMap presence, RepaintNotifier repaint,
                                           PresenceServices services) {
    auto executor = co_await asio::this_coro::executor;
    Interval interval(executor, services.round_period);
    for (;;) {
        auto woken = co_await select(interval.tick(), targets.changed());
        const bool ended =
            woken.index() == 0 ? !std::get<0>(woken).has_value() : !std::get<1>(woken).has_value();
        if (ended) {
            co_return;  // the main window let go of the targets, or the monitor is released
        }
        const PresenceTargets current = targets.borrow_and_update();
        interval.reset();
        if (current.server.empty()) {
            continue;
        }
        if (current.targets.empty()) {
            co_await probe_server_health(current.server, services);
            continue;
        }
        // The health round runs beside the presence round; its outcome only feeds the table.
        auto health = spawn(executor, probe_server_health(current.server, services));
        auto results = co_await run_presence_round(current, services);
        co_await health.join();
        if (detail::is_cancelled(co_await asio::this_coro::cancellation_state)) {
            co_return;  // released mid-round: what the round got is incomplete
        }
        if (targets.borrow() != current) {
            continue;  // stale: the next round follows at once, since the change is pending
        }
        {
            auto states = presence->lock();
            for (auto& [target, state] : results) {
                states->insert_or_assign(target, state);
            }
        }
        repaint();
    }
}

}  // namespace quorvane::net::rendezvous
