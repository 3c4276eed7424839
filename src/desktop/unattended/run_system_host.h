// The `service-host` role: a host that serves viewers before anyone logs in, with the owner's
// settings of the machine data folder. It reports itself every second, takes the owner's
// commands four times a second and ends whenever a setting changes that needs a fresh start
// (server, key, port, fps, bitrate); the service starts it again.
#pragma once

#include <filesystem>
#include <string_view>

#include <asio/awaitable.hpp>

#include "common/error.h"
#include "desktop/unattended/registration_watchdog.h"
#include "desktop/unattended/system_host_settings.h"

namespace quorvane::unattended {

inline constexpr const char* kSystemHostRestartingReason = "system host restarting";

// Whether the new settings differ from the running ones where a restart is needed.
bool needs_restart(const Settings& running, const Settings& loaded);

// The system host's viewer policy file may be loaded: missing (the default policy), or a file
// of root's or of the granted `owner` (as an earlier release wrote it); anybody else's is
// refused.
quorvane::Status check_policy_owner(const std::filesystem::path& path, std::string_view owner);

asio::awaitable<quorvane::Status> run_system_host(Settings settings, WatchdogLimits watchdog = {});

// The role: loads the settings and runs the system host on a multi-threaded runtime.
quorvane::Status run_system_host_role();

}  // namespace quorvane::unattended
