/*
 * Stores reported routes with the time of storing and hands them back while they are fresh. Stale
 * entries are skipped by lookups and erased only by the next insert, so `size()` may count them.
 * Both operations read the clock after taking the lock.
 */
#include "net/rendezvous/route_cache.h"

#include <algorithm>
#include <chrono>

namespace quorvane::net::rendezvous {
namespace {

// An entry stamped after `now` has no age and stays.
bool is_stale(MonotonicInstant stored_at, MonotonicInstant now) {
    if (stored_at > now) {
        return false;
    }
    // The cast drops fractions: at 599.9 seconds the count is 599 and the entry is fresh, at 600
    // it is stale.
    return std::chrono::duration_cast<std::chrono::seconds>(now - stored_at).count() >=
           kRouteCacheLifetimeSeconds;
}

}  // namespace

void RouteCache::cache_host_routes(const quorvane::net::SocketAddress& server,
                                   std::span<const quorvane::proto::HostRoutes> hosts) {
    auto table = table_.lock();
    const MonotonicInstant now = clock_->now();
    std::erase_if(*table,
                  [now](const auto& entry) { return is_stale(entry.second.stored_at, now); });
    // Checked before inserting, so 256 remaining entries stay and the table may grow past that
    // until the next call.
    if (table->size() > kRouteCacheSizeThreshold) {
        table->clear();
    }
    for (const auto& host : hosts) {
        // Twelve reported routes are cut to the first 8; three stay three.
        const size_t kept = std::min(kRouteCacheRoutesPerHost, host.routes.size());
        Entry entry{now, {host.routes.begin(), host.routes.begin() + static_cast<ptrdiff_t>(kept)}};
        table->insert_or_assign(Key{server, host.status.id}, std::move(entry));
    }
}

std::vector<quorvane::proto::HostRoutes> RouteCache::lookup_cached_routes(
    const quorvane::net::SocketAddress& server, std::span<const uint64_t> ids) const {
    auto table = table_.lock();
    const MonotonicInstant now = clock_->now();
    std::vector<quorvane::proto::HostRoutes> found;
    for (const uint64_t id : ids) {
        const auto entry = table->find(Key{server, id});
        if (entry == table->end() || is_stale(entry->second.stored_at, now) ||
            entry->second.routes.empty()) {
            continue;
        }
        quorvane::proto::HostRoutes record;
        record.status.id = id;
        record.routes = entry->second.routes;
        found.push_back(std::move(record));
    }
    return found;
}

RouteCache& route_cache() {
    // Built on the first call; C++ makes that initialization happen once even when threads race.
    static RouteCache cache;
    return cache;
}

}  // namespace quorvane::net::rendezvous
