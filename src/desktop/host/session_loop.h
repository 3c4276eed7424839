// The session's conversation on its control stream once `SessionInfo` is out: every viewer
// message is answered or applied here, and the host's own events (pointer position, sound,
// audio status) go out to the viewer. Ends normally when the owner disconnects the viewer.
#pragma once

#include <cstdint>
#include <memory>

#include <asio/awaitable.hpp>

#include "common/error.h"
#include "desktop/capture/capture_control.h"
#include "desktop/host/host_services.h"
#include "desktop/host/host_state.h"
#include "net/endpoint.h"
#include "net/supervision.h"
#include "os/display_server.h"

namespace quorvane::host {

struct SessionLoopArgs {
    quorvane::net::Connection connection;
    quorvane::net::SendStream& send;
    // Taken over by the loop's reader.
    quorvane::net::RecvStream recv;
    capture::CaptureControl& control;
    std::shared_ptr<HostState> state;
    quorvane::net::PermissionsReceiver permissions;
    std::shared_ptr<const HostServices> services;
    // The monitors a viewer may ask for.
    os::DisplayServer* displays = nullptr;
    // The viewer key of the host's input.
    uint64_t viewer = 0;
};

asio::awaitable<Status> session_loop(SessionLoopArgs args);

// A pointer position as the viewer's 0..65535 scale of the monitor rectangle, and whether it
// is shown on that monitor.
struct ScaledCursor {
    uint16_t x = 0;
    uint16_t y = 0;
    bool visible = false;
    bool operator==(const ScaledCursor&) const = default;
};
ScaledCursor scale_cursor(const os::DisplayRect& rect, const CursorSample& cursor);

}  // namespace quorvane::host
