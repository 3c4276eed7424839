// The owner's commands about viewers to the system host: "viewer-action.json" in the machine
// data folder, written by the owner's window while no command is pending and taken by the
// system host four times a second. Only a file that belongs to root or to the settings' owner
// is ever applied.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "net/supervision_records.h"

namespace quorvane::net {
class Supervision;
}

namespace quorvane::unattended {

inline constexpr size_t kActionFileLimit = 4096;
inline constexpr const char* kActionFileName = "viewer-action.json";

std::string action_json(const quorvane::net::Action& action);
Result<quorvane::net::Action> read_action_json(std::string_view text);

// The window's side in system-host mode: refused while the system host is stale or has not
// taken the previous command; otherwise written with the settings' owner as its owner.
quorvane::Status request_viewer_action(const quorvane::net::Action& action, uint64_t now_ms);

// One round of the system host's intake. `owner` is the settings' owner; `apply` applies a
// command to the viewer registry. Gives true when a command was taken (the status is then
// written at once by the caller).
bool take_viewer_action(uid_t owner,
                        const std::function<quorvane::Status(const quorvane::net::Action&)>& apply,
                        std::optional<std::string>& last_error);

}  // namespace quorvane::unattended
