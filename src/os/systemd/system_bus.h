// Connections to the system D-Bus, or to a given bus address (a private bus in tests), and to
// the user's session bus.
#pragma once

#include <string>

#include "common/error.h"

struct sd_bus;

namespace quorvane::os {

// The caller owns the connection (sd_bus_flush_close_unref).
Result<sd_bus*> open_system_bus(const std::string& bus_address);

// The desktop session's bus ($DBUS_SESSION_BUS_ADDRESS, else the user's bus); the caller owns
// it as above.
Result<sd_bus*> open_session_bus();

}  // namespace quorvane::os
