// Where the input service's files live on this machine.
#pragma once

#include <filesystem>

#include "common/error.h"

namespace quorvane::service {

inline constexpr const char* kServiceUnitName = "quorvane-input.service";
inline constexpr const char* kServiceUpdateLogTarget = "quorvane::win::service_update";

// /etc/systemd/system/quorvane-input.service.
std::filesystem::path service_unit_path();
// The machine data folder's record of the running service's version.
std::filesystem::path service_version_path();
// Whether the service's unit is installed.
bool service_installed();
// Whether the service runs (its unit is active); false on any failure.
bool service_running();
// Writes this program's version as the running service's (root-owned, readable by all).
Status record_service_version();

}  // namespace quorvane::service
