// The host's listener: every viewer connection that completes its QUIC handshake gets a task
// of its own that runs the viewer's session and reports a failed one to the owner and to
// the viewer.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "common/error.h"
#include "desktop/host/host_services.h"
#include "desktop/host/host_state.h"
#include "net/endpoint.h"

namespace quorvane::host {

// Serves viewers until the endpoint closes (nothing) or its local address cannot be read.
asio::awaitable<Status> listen_viewers(std::shared_ptr<quorvane::net::SocketEndpoint> endpoint,
                                       std::shared_ptr<HostState> state,
                                       std::shared_ptr<const HostServices> services);

// One connection: its session, and the report of a failure.
asio::awaitable<void> serve_connection(quorvane::net::Connection connection,
                                       std::shared_ptr<HostState> state,
                                       std::shared_ptr<const HostServices> services);

}  // namespace quorvane::host
