// Keeping the installed service at the version of the running program: the elevated
// --update-service install, a wait until the new service (and the system host, when one is set
// up) really runs, and the automatic path after an update, deferred while viewers are
// connected to the system host and tried once per program version.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace quorvane::service {

// One or more digits with an optional leading "+", three of them joined by ".", each at most
// 4294967295.
bool is_valid_version(std::string_view text);

// The per-user marker of the last automatic attempt.
Result<std::filesystem::path> service_update_marker_path();

// What the update needs of the machine, replaceable in tests.
struct ServiceUpdateHooks {
    std::string own_version;
    std::function<bool()> installed;
    std::function<bool()> running;
    std::function<bool(const std::vector<std::string>& args)> run_elevated;
    std::function<uint64_t()> now_ms;
    std::function<void(std::chrono::milliseconds)> sleep;
};
ServiceUpdateHooks system_service_update_hooks();

// The version the installed service runs: its own record, or the system host's report when
// that is newer; nothing when neither is a valid version.
std::optional<std::string> installed_service_version();

Status update_service_elevated(const ServiceUpdateHooks& hooks);
// Nothing to say, a message for the user, or an error.
Result<std::optional<std::string>> sync_service_update(const ServiceUpdateHooks& hooks);

}  // namespace quorvane::service
