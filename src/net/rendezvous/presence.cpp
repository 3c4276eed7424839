/*
 * Answers whether saved computers are reachable, by two separate ways. Those known by device ID
 * are looked up together through the ID servers, which gives approximate round trips; one known by
 * address is dialled directly and the connection closed once its round trip is read. Both go
 * through the function table in `PresenceServices`, so the queries themselves name no concrete
 * network call, and both return pairs of target text and state.
 */
#include "net/rendezvous/presence.h"

#include <algorithm>

#include "common/runtime/timeout.h"
#include "net/rendezvous/probe_host_routes.h"
#include "net/rendezvous/resolve_server_addr.h"
#include "net/servers.h"
#include "proto/device_id.h"
#include "proto/socket_addr.h"

namespace quorvane::net::rendezvous {

// Built on the first call and shared afterwards; callers that take the services by value work on
// their own copy.
const PresenceServices& default_presence_services() {
    static const PresenceServices services = [] {
        PresenceServices made;
        made.resolve = [](std::string server) {
            return quorvane::net::rendezvous::resolve_server_addr(std::move(server));
        };
        made.bind = [](asio::any_io_executor executor, bool ipv6) {
            return quorvane::net::bind_endpoint(std::move(executor), ipv6);
        };
        made.pool = [](const quorvane::net::SocketAddress& server) {
            return quorvane::net::builtin_servers(server);
        };
        made.exchange = [](const quorvane::net::SocketEndpoint& endpoint,
                           quorvane::net::SocketAddress server,
                           quorvane::proto::RvClientMessage message) {
            return quorvane::net::rendezvous::rv_exchange_once(endpoint, server,
                                                               std::move(message));
        };
        made.probe_host_routes = [](std::string server, std::vector<uint64_t> ids) {
            return probe_host_routes(std::move(server), std::move(ids));
        };
        made.connect = [](quorvane::net::SocketAddress address) {
            return quorvane::net::connect_peer(address);
        };
        return made;
    }();
    return services;
}

// For example, 1,200 µs gives 1 + 1 = 2 ms, while 3,000 µs gives exactly 3.
PresenceState online_presence(uint64_t rtt_us, bool approximate) {
    // Rounded up without overflowing near the top of the range.
    const uint64_t rtt_ms = rtt_us / 1000 + (rtt_us % 1000 != 0 ? 1 : 0);
    return PresenceState{PresenceState::kOnline, approximate, rtt_ms};
}

asio::awaitable<PresenceResults> query_presence_by_id(std::vector<uint64_t> ids, std::string server,
                                                      std::vector<std::string> id_texts,
                                                      PresenceServices services) {
    auto statuses = co_await services.probe_host_routes(server, ids);
    PresenceResults results;
    results.reserve(id_texts.size());
    for (auto& text : id_texts) {
        // Stays as it is when the lookup failed, the text is no device ID, the ID was not in
        // `ids`, or the servers did not mention it.
        PresenceState state{PresenceState::kNoData, true, 0};
        const auto id = quorvane::proto::parse_device_id(text);
        // Only what was asked counts: a server may name hosts nobody asked about.
        if (statuses && id && std::ranges::find(ids, *id) != ids.end()) {
            const auto found = std::ranges::find_if(
                *statuses,
                [&](const quorvane::proto::HostStatus& status) { return status.id == *id; });
            if (found != statuses->end()) {
                // Offline keeps `approximate` set from the initial state. A host reported online
                // without a round trip remains "no data".
                if (!found->online) {
                    state.state = PresenceState::kOffline;
                } else if (found->relay_rtt_us) {
                    state = online_presence(*found->relay_rtt_us, true);
                }
            }
        }
        results.emplace_back(std::move(text), state);
    }
    co_return results;
}

asio::awaitable<PresenceResults> query_presence_probe(std::string target,
                                                      PresenceServices services) {
    std::optional<quorvane::net::SocketAddress> address =
        quorvane::proto::parse_socket_addr(target);
    if (!address) {
        // A bare IP address has no port, so the fixed probe port is added.
        if (const auto ip = quorvane::proto::parse_ip_addr(target)) {
            address = quorvane::net::SocketAddress(*ip, kPresenceProbePort);
        }
    }
    if (!address) {
        // Host names are not looked up: no traffic for them at all.
        co_return PresenceResults{{std::move(target), PresenceState{}}};
    }
    // Running out of time and a refused or failed dial look the same from here: both give offline,
    // marked as a direct result.
    auto connected = co_await with_timeout(services.connect(*address), services.probe_deadline);
    if (!connected) {
        co_return PresenceResults{
            {std::move(target), PresenceState{PresenceState::kOffline, false, 0}}};
    }
    const auto rtt = connected->connection.rtt();
    // A negative value would wrap to a huge number in the unsigned cast, so it is raised to zero
    // first.
    const auto rtt_us = static_cast<uint64_t>(std::max<int64_t>(rtt.count(), 0));
    connected->connection.close(0, kPresenceProbeReason);
    // The socket may be absent, so it is checked before its tunnels are closed.
    if (connected->endpoint.socket) {
        connected->endpoint.socket->close_tunnels();
    }
    co_return PresenceResults{{std::move(target), online_presence(rtt_us, false)}};
}

}  // namespace quorvane::net::rendezvous
