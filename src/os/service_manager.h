// The machine's service manager as the installer needs it: a unit's state, stop and start,
// reloading unit files and enabling a unit. Behind an interface so that installation runs the
// same over systemd and over a double.
#pragma once

#include <string>

#include "common/error.h"

namespace quorvane::os {

class ServiceManager {
  public:
    virtual ~ServiceManager() = default;
    // The unit's active state ("active", "inactive", "failed", "activating", ...); "" when the
    // manager knows no such unit.
    virtual Result<std::string> unit_state(const std::string& unit) = 0;
    virtual Status stop_unit(const std::string& unit) = 0;
    virtual Status start_unit(const std::string& unit) = 0;
    // Forgets the unit's failed state and its count of recent starts, so that a unit that
    // failed too often in a row may be started again at once.
    virtual Status reset_failed(const std::string& unit) = 0;
    // Reads the unit files again.
    virtual Status reload() = 0;
    // Starts the unit at every boot.
    virtual Status enable_unit(const std::string& unit) = 0;
    // No longer started at boot.
    virtual Status disable_unit(const std::string& unit) = 0;
};

}  // namespace quorvane::os
