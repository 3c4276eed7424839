// The systemd manager over D-Bus (sd-bus): unit states, stop, start (waiting until the unit is
// up or has failed), reloading unit files and enabling a unit.
#pragma once

#include <memory>
#include <string>

#include "os/service_manager.h"

namespace quorvane::os {

// Connects to the system bus, or to `bus_address` when one is given (a private bus in tests).
Result<std::unique_ptr<ServiceManager>> open_systemd_manager(const std::string& bus_address = {});

}  // namespace quorvane::os
