// The owner's folder inside the machine data folder, "owner": the system host's owner writes
// its settings (system-host.bin) and its viewer commands (viewer-action.json) there without
// elevation, while the data folder itself, which also holds the machine sealing key, stays
// root's alone. Root's readers take a file from it only when the folder's owner or root wrote
// it.
#pragma once

#include <sys/types.h>

#include <filesystem>

#include "common/error.h"
#include "os/linux/known_folders.h"

namespace quorvane::unattended {

inline constexpr const char* kOwnerFolderName = "owner";

std::filesystem::path owner_folder_path();

// The service's part: the folder for the user of the active session when there is none yet;
// an existing folder stays with its owner.
quorvane::Status ensure_owner_folder(uid_t user);

// The elevated install's part: the folder made for, or handed over to, the owner of the
// settings it installs; a command left by an earlier owner goes.
quorvane::Status give_owner_folder(uid_t owner);

// The folder as it is, with its owner, for reading.
Result<os::UserSubfolder> open_owner_folder();

}  // namespace quorvane::unattended
