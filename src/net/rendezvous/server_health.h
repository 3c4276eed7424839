// How recently and how fast each ID server answered a status question, and the order in
// which a viewer asks the servers of a pool because of it: servers that answered lately
// first (fastest first), then servers about which nothing recent is known, last those that
// were asked lately and gave no usable answer.
//
// One table per process behind one mutex. The presence rounds write it; the host locator
// sorts its pool under the same lock, so a sort never sees a half-written record.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "common/clock.h"
#include "common/guarded.h"
#include "net/socket_address.h"

namespace quorvane::net::rendezvous {

// The last health probe of one server.
struct ServerHealthRecord {
    // When the exchange with the server ended.
    MonotonicInstant probed_at;
    // Its round trip; only when the server answered with a status.
    std::optional<uint64_t> rtt_us;
};

using ServerHealthTable = std::unordered_map<quorvane::net::SocketAddress, ServerHealthRecord,
                                             quorvane::net::SocketAddressHash>;

// A record is fresh while its age in whole seconds is below this.
inline constexpr int64_t kServerHealthFreshSeconds = 45;

// Class 0: fresh with a round trip; 1: no record or a stale one; 2: fresh without an answer.
struct ServerSortKey {
    uint8_t rank = 1;
    uint64_t rtt_us = 0;
    auto operator<=>(const ServerSortKey&) const = default;
};

// The key of `server` in `table` at `now`. A record stamped after `now` counts as fresh.
ServerSortKey server_sort_key(const ServerHealthTable& table,
                              const quorvane::net::SocketAddress& server, MonotonicInstant now);

// Sorts `servers` stably by their keys at the one instant `now`, so that no key changes
// while the sort runs. The caller holds the table's lock.
void sort_servers(std::vector<quorvane::net::SocketAddress>& servers,
                  const ServerHealthTable& table, MonotonicInstant now);

// Removes the stale records and stores the outcome of one probe of `server` at `now`,
// replacing its earlier record. The caller holds the table's lock.
void record_server_health(ServerHealthTable& table, const quorvane::net::SocketAddress& server,
                          std::optional<uint64_t> rtt_us, MonotonicInstant now);

// The process-wide table.
Guarded<ServerHealthTable>& server_health();

// Locks the process-wide table and sorts `servers` by it at the clock's current instant.
void sort_servers_by_health(std::vector<quorvane::net::SocketAddress>& servers,
                            const MonotonicClock& clock = system_monotonic_clock());

}  // namespace quorvane::net::rendezvous
