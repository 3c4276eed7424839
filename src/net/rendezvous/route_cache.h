// The relay routes ID servers reported for hosts, kept for a while so that a server that is
// down or slow for a moment does not hide a host whose relays still work.
//
// One table per process behind one mutex, held for the whole of an insert or a lookup; the
// tasks that ask for routes may call in from several threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>

#include "common/clock.h"
#include "common/guarded.h"
#include "net/socket_address.h"
#include "proto/rv_messages.h"

namespace quorvane::net::rendezvous {

// Entries whose age in whole seconds reaches this are stale.
inline constexpr int64_t kRouteCacheLifetimeSeconds = 600;
// Routes kept per host.
inline constexpr size_t kRouteCacheRoutesPerHost = 8;
// More entries than this left after the stale ones went: the table is emptied.
inline constexpr size_t kRouteCacheSizeThreshold = 256;

class RouteCache {
  public:
    explicit RouteCache(const MonotonicClock& clock = system_monotonic_clock()) : clock_(&clock) {}

    // Stores each host's first routes under (server, host ID), replacing older values; a host
    // listed twice keeps its later routes, a host without routes is stored with none.
    void cache_host_routes(const quorvane::net::SocketAddress& server,
                           std::span<const quorvane::proto::HostRoutes> hosts);
    // For each asked ID in order with a fresh, non-empty entry under `server`: a record with
    // that ID, not online, no relay round trip, and the stored routes. Removes nothing.
    std::vector<quorvane::proto::HostRoutes> lookup_cached_routes(
        const quorvane::net::SocketAddress& server, std::span<const uint64_t> ids) const;

    size_t size() const { return table_.lock()->size(); }

  private:
    struct Key {
        quorvane::net::SocketAddress server;
        uint64_t id = 0;
        bool operator==(const Key&) const = default;
    };
    struct KeyHash {
        size_t operator()(const Key& key) const {
            return quorvane::net::SocketAddressHash()(key.server) * 31 +
                   std::hash<uint64_t>()(key.id);
        }
    };
    struct Entry {
        MonotonicInstant stored_at;
        std::vector<quorvane::proto::RelayRoute> routes;
    };
    using Table = std::unordered_map<Key, Entry, KeyHash>;

    const MonotonicClock* clock_;
    Guarded<Table> table_;
};

// The process-wide cache.
RouteCache& route_cache();

}  // namespace quorvane::net::rendezvous
