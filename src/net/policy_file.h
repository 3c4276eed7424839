// The file "viewer-policy.json": one Policy in its compact JSON form, nothing else.
#pragma once

#include <filesystem>
#include <optional>

#include "common/error.h"
#include "net/supervision_records.h"

namespace quorvane::net {

inline constexpr const char* kViewerPolicyFileName = "viewer-policy.json";

// The policy file of the windowed program and the console roles, in the user's config folder.
quorvane::Result<std::filesystem::path> user_viewer_policy_path();
// The system host's own policy file, in the machine data folder.
std::filesystem::path machine_viewer_policy_path();

// The policy in the file; nothing when the file does not exist. A file that cannot be read
// (a link, a FIFO or device, over 1 MiB, unreadable) fails with the system's text; damaged
// content fails with "Список блокировок Quorvane повреждён" over the reader's message. Either
// way the file is kept aside ("viewer-policy.json.damaged-<unix seconds>"), so the next start
// finds none. The read never blocks and never holds more than the limit.
quorvane::Result<std::optional<Policy>> read_policy_file(const std::filesystem::path& path);

// Writes the policy through a new private (0600) temporary file beside the target ("name." +
// 16 hexadecimal digits + ".tmp"), flushed to the disk and renamed over the target. A failure
// leaves the previous file as it was and removes the temporary file.
quorvane::Status save_policy(const std::filesystem::path& path, const Policy& policy);

}  // namespace quorvane::net
