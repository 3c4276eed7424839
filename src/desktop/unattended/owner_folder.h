// The owner's folder inside the machine data folder, "owner": the system host's owner keeps
// there the key its settings are sealed with (seal.key), the settings (system-host.bin) and its
// viewer commands (viewer-action.json), all without elevation, while the data folder itself
// stays root's alone. Nobody else may enter it. Root's readers take a file from it only when
// the folder's owner or root wrote it, and settings only when they name the folder's owner.
#pragma once

#include <sys/types.h>

#include <filesystem>

#include "common/error.h"
#include "os/linux/known_folders.h"
#include "os/linux/sealing.h"

namespace quorvane::unattended {

inline constexpr const char* kOwnerFolderName = "owner";

std::filesystem::path owner_folder_path();

// The service's part: the folder for the user of the active session when there is none yet;
// an existing folder stays with its owner.
quorvane::Status ensure_owner_folder(uid_t user);

// The elevated install's part: the folder made for, or handed over to, the owner of the
// settings it installs. What an earlier owner left goes: a command, and the key that owner
// could still know (the settings are written anew right after).
quorvane::Status give_owner_folder(uid_t owner);

// The folder as it is, with its owner, for reading.
Result<os::UserSubfolder> open_owner_folder();

// The folder's key, as the owner's window and root's readers use it; it belongs to the
// folder's owner.
os::SealKeyFolder owner_key_folder(const os::UserSubfolder& folder);

}  // namespace quorvane::unattended
