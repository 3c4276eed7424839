// The per-user folders of the program: settings, cache and state (logs), each
// "quorvane" under its XDG base folder. A relative or empty variable counts as
// unset; the folders are private to the user.
#pragma once

#include <filesystem>

#include "common/error.h"

namespace quorvane::os {

// $XDG_CONFIG_HOME/quorvane, default ~/.config/quorvane.
Result<std::filesystem::path> config_dir();
// $XDG_CACHE_HOME/quorvane, default ~/.cache/quorvane.
Result<std::filesystem::path> cache_dir();
// $XDG_STATE_HOME/quorvane, default ~/.local/state/quorvane.
Result<std::filesystem::path> state_dir();

// Creates the folder and its missing parents with mode 0700; an existing folder
// of this user is narrowed to 0700. The error text is the system's.
Status ensure_private_dir(const std::filesystem::path& dir);

}  // namespace quorvane::os
