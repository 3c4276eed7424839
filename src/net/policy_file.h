// The file "viewer-policy.json": one Policy in its compact JSON form, nothing else.
#pragma once

#include <filesystem>
#include <optional>

#include "common/error.h"
#include "net/supervision_records.h"

namespace quorvane_net {

// The policy in the file; nothing when the file does not exist. A read error is the system's
// text; damaged content fails with "Список блокировок Quorvane повреждён" over the reader's
// message.
quorvane::Result<std::optional<Policy>> read_policy_file(const std::filesystem::path& path);

// Writes the policy through a new private (0600) temporary file beside the target ("name." +
// 16 hexadecimal digits + ".tmp"), flushed to the disk and renamed over the target. A failure
// leaves the previous file as it was and removes the temporary file.
quorvane::Status save_policy(const std::filesystem::path& path, const Policy& policy);

}  // namespace quorvane_net
