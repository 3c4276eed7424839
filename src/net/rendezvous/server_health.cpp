/*
 * Turns stored probe results into an order for asking a pool of servers. Recording a probe sweeps
 * out expired entries, while sorting only reads the table, so an expired entry can linger and is
 * judged by age again whenever a key is made. Only the process-wide sort takes the lock itself.
 */
#include "net/rendezvous/server_health.h"

#include <algorithm>
#include <chrono>

namespace quorvane::net::rendezvous {
namespace {

// Stale once its whole seconds of age reach the limit; an age that cannot be computed (the
// stamp lies after `now`) is no age at all.
bool is_stale(MonotonicInstant probed_at, MonotonicInstant now) {
    if (probed_at > now) {
        return false;
    }
    // The cast drops the fraction: an age of 44.9 s counts as 44 and is still fresh, 45.0 s is
    // stale.
    return std::chrono::duration_cast<std::chrono::seconds>(now - probed_at).count() >=
           kServerHealthFreshSeconds;
}

}  // namespace

ServerSortKey server_sort_key(const ServerHealthTable& table,
                              const quorvane::net::SocketAddress& server, MonotonicInstant now) {
    const auto found = table.find(server);
    if (found == table.end() || is_stale(found->second.probed_at, now)) {
        return {1, 0};
    }
    // Rank is compared before the round trip, so {0, 90000} sorts ahead of {1, 0}.
    if (found->second.rtt_us) {
        return {0, *found->second.rtt_us};
    }
    return {2, 0};
}

void sort_servers(std::vector<quorvane::net::SocketAddress>& servers,
                  const ServerHealthTable& table, MonotonicInstant now) {
    if (servers.size() < 2) {
        return;
    }
    // Servers of rank 1 or 2 tie on a zero round trip; stability keeps them in the caller's order.
    std::stable_sort(
        servers.begin(), servers.end(),
        [&](const quorvane::net::SocketAddress& a, const quorvane::net::SocketAddress& b) {
            return server_sort_key(table, a, now) < server_sort_key(table, b, now);
        });
}

void record_server_health(ServerHealthTable& table, const quorvane::net::SocketAddress& server,
                          std::optional<uint64_t> rtt_us, MonotonicInstant now) {
    std::erase_if(table,
                  [now](const auto& entry) { return is_stale(entry.second.probed_at, now); });
    table.insert_or_assign(server, ServerHealthRecord{now, rtt_us});
}

Guarded<ServerHealthTable>& server_health() {
    static Guarded<ServerHealthTable> table;
    return table;
}

void sort_servers_by_health(std::vector<quorvane::net::SocketAddress>& servers,
                            const MonotonicClock& clock) {
    // Reading the clock after locking keeps `now` from preceding stamps the same clock gave to
    // records already stored.
    auto table = server_health().lock();
    sort_servers(servers, *table, clock.now());
}

}  // namespace quorvane::net::rendezvous
