// Keeping this host registered on one ID server for as long as the task runs: proving the
// device key, reporting each confirmation and loss, answering the server, checking from
// outside that the server still sees the host, and telling the server under which IDs the
// host is known on the other servers.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "common/runtime/channel.h"
#include "common/runtime/watch.h"
#include "net/rendezvous/registration.h"
#include "proto/rv_messages.h"

namespace quorvane::net::rendezvous {

inline constexpr std::string_view kRegistrationLogTarget = "quorvane_net::rendezvous::registration";

// What a registration task tells its driver: a confirmed registration (with `id`) or a
// failed attempt or lost registration (without).
struct RegistrationEvent {
    SocketAddress server;
    std::optional<uint64_t> id;
    // Only with `id`: the registration runs through the TCP tunnel.
    bool via_tcp = false;

    bool operator==(const RegistrationEvent&) const = default;
};

using RelayRoutes = std::vector<quorvane::proto::RelayRoute>;

// Never ends by itself; cancelling it releases what it holds (the registration is closed
// "registration stopped") and sends no event.
asio::awaitable<void> register_host(SocketAddress server, std::shared_ptr<SocketEndpoint> endpoint,
                                    std::shared_ptr<const DeviceKey> key,
                                    quorvane::UnboundedSender<RegistrationEvent> events,
                                    quorvane::WatchReceiver<RelayRoutes> routes,
                                    std::shared_ptr<wol::WakeAgent> wake_agent,
                                    RendezvousLimits limits = {});

// The routes less those of `server` itself.
RelayRoutes routes_for(const RelayRoutes& routes, const SocketAddress& server);

}  // namespace quorvane::net::rendezvous
