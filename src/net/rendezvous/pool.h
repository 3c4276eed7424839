// A host registered on a server of a cooperating pool keeps backup registrations on the relay
// servers that its primary server names, and tells the primary under which ID each relay
// knows it, so viewers can reach the host through those relays too.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include <asio/awaitable.hpp>

#include "common/runtime/channel.h"
#include "net/rendezvous/registration.h"

namespace quorvane::net::rendezvous {

inline constexpr std::string_view kPoolLogTarget = "quorvane_net::rendezvous::pool";
// Relay servers kept at most.
inline constexpr size_t kMaxRelayServers = 8;

// What a backup task tells its supervisor: a registration on the relay (with `id`), or a
// failed attempt or lost registration (without).
struct BackupEvent {
    SocketAddress server;
    uint64_t generation = 0;
    std::optional<uint64_t> id;
};

// Runs on a freshly proven primary registration (its wake agent set): pool mode when the
// server answers GetRoutes with Routes, otherwise the plain server loop. Returns with the
// error that ended the primary connection; every backup task is cancelled by then.
asio::awaitable<Error> run_pool_supervisor(Registration primary,
                                           std::shared_ptr<SocketEndpoint> endpoint,
                                           std::shared_ptr<const DeviceKey> key,
                                           RendezvousLimits limits = {});

// Keeps one registration on `relay` until cancelled, reporting each registration and loss.
asio::awaitable<void> run_backup_server(
    SocketAddress relay, std::shared_ptr<SocketEndpoint> endpoint,
    std::shared_ptr<const DeviceKey> key, quorvane::UnboundedSender<BackupEvent> events,
    uint64_t generation, std::shared_ptr<wol::WakeAgent> wake_agent, RendezvousLimits limits = {});

}  // namespace quorvane::net::rendezvous
