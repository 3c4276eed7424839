// The settings the owner's window hands to the elevated install when the owner switches the
// system host on: "quorvane-system-<n>.bin" in the owner's config folder, sealed with the
// owner's user key beside it. The window cannot use the key of the machine's owner folder,
// which may not exist yet or still be an earlier owner's; root opens the hand-over with the
// key of the folder it lies in, and takes the settings only when they name that folder's owner.
#pragma once

#include <filesystem>
#include <span>

#include "common/error.h"
#include "desktop/unattended/system_host_settings.h"

namespace quorvane::unattended {

// Seals `settings` with the user key in `folder` (made for the settings' owner when missing,
// 0700) and writes them there under a fresh name; gives the file's path.
Result<std::filesystem::path> write_system_host_hand_over(const Settings& settings,
                                                          const std::filesystem::path& folder);

// The settings in a hand-over file whose bytes are `sealed`: unsealed with the key of the
// file's folder (a folder nobody but its owner may write in, the key its owner's), validated,
// and naming the folder's owner.
Result<Settings> read_system_host_hand_over(const std::filesystem::path& path,
                                            std::span<const uint8_t> sealed);

}  // namespace quorvane::unattended
