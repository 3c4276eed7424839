// A connection to the system D-Bus, or to a given bus address (a private bus in tests).
#pragma once

#include <string>

#include "common/error.h"

struct sd_bus;

namespace quorvane::os {

// The caller owns the connection (sd_bus_flush_close_unref).
Result<sd_bus*> open_system_bus(const std::string& bus_address);

}  // namespace quorvane::os
