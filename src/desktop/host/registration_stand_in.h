// Stands in for the host registration driver until the rendezvous module is in the tree: it
// reaches the ID server the way the driver will and keeps that connection, but it never
// registers, so no device ID is ever issued. Its starters hand it what the driver takes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "desktop/host/host_state.h"
#include "net/device_key.h"
#include "net/endpoint.h"

namespace quorvane::host {

// Told each device ID the host is issued.
using IssuedIdHook = std::function<void(uint64_t id)>;

// Runs until cancelled: resolves `server`, connects to it through `endpoint` and waits for
// that connection to end, pausing 1 s, doubling up to 30 s, after each failure or end.
asio::awaitable<void> host_registration_stand_in(
    std::string server, std::shared_ptr<quorvane::net::SocketEndpoint> endpoint,
    std::shared_ptr<HostState> state, quorvane::net::DeviceKey key, IssuedIdHook issued_id);

}  // namespace quorvane::host
