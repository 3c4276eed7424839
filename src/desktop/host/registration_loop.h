// The one task through which a hosting process keeps itself registered with the ID servers
// and shows the outcome: on every built-in server at once when the configured server is a
// built-in one, otherwise on the configured server with its pool of relays. It writes the
// issued ID and the registration state into the host's display status.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "desktop/config.h"
#include "desktop/host/host_state.h"
#include "net/device_key.h"
#include "net/endpoint.h"
#include "net/rendezvous/limits.h"

namespace quorvane::host {

// Told each device ID the host is newly shown under, before the status shows it.
using IssuedIdHook = std::function<void(uint64_t id)>;

// The shown state when no built-in server holds a registration.
inline constexpr std::string_view kNoServersText = "Нет связи с серверами. Повторяю попытки…";

// Runs until cancelled (on the built-in road also until every registration task is gone).
asio::awaitable<void> host_registration_loop(
    std::string server, std::shared_ptr<quorvane::net::SocketEndpoint> endpoint,
    std::shared_ptr<HostState> state, quorvane::net::DeviceKey key, IssuedIdHook issued_id,
    quorvane::net::rendezvous::RendezvousLimits limits = {});

// The loop with a hook that stores each issued ID in the settings (`remember_issued_id`).
asio::awaitable<void> host_registration_loop_remembering_id(
    std::string server, std::shared_ptr<config::SharedConfig> settings,
    std::shared_ptr<quorvane::net::SocketEndpoint> endpoint, std::shared_ptr<HostState> state,
    quorvane::net::DeviceKey key);

}  // namespace quorvane::host
