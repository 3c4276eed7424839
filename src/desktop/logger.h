// The process's logger per role: which log file a role writes, in which private folder, and
// the installation at start-up.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/unique_fd.h"

namespace quorvane::logger {

// The log file of the role named by the first argument as received: "quorvane-broker.log",
// "quorvane-system-host.log", "quorvane-session.log", "quorvane-service.log", otherwise
// "quorvane.log".
std::string_view log_file_name(std::optional<std::string_view> first_argument);

// Whether the role runs as root (broker, system host, service): its logs go to
// /var/log/quorvane; every other role logs into the user's state folder.
bool is_root_role(std::optional<std::string_view> first_argument);

// The private folder of the role's log file.
Result<std::filesystem::path> log_folder(std::optional<std::string_view> first_argument);

// Opens `name` in `folder` for appending, creating the folder (0700, owned by this user) and
// the file (0600) when missing; links are never followed and only a regular file is used.
Result<UniqueFd> open_log_file(const std::filesystem::path& folder, std::string_view name);

// Start-up: chooses the file from the arguments as received, the level from QUORVANE_LOG,
// opens the file (without it lines go to standard error only) and installs the process-wide
// logger. Returns false when a logger was installed already; nothing here fails.
bool install_process_logger(std::span<const std::string> arguments);

}  // namespace quorvane::logger
