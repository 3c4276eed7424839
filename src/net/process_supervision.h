// The process's one registry of viewers, shared by every host of the process, its tray and
// its viewer-count indicator. The command dispatcher installs it once from the per-user
// policy file; whoever reads it before that gets an empty one (default policy, no policy
// file), which then stays.
#pragma once

#include <memory>

#include "net/supervision.h"

namespace quorvane::net {

// The installed registry, or a new empty one installed now.
std::shared_ptr<Supervision> process_supervision();

// Whether a registry is installed.
bool process_supervision_installed();

// Installs `supervision` unless one is installed already; gives the one that is installed
// afterwards (the earlier one wins, the new one is dropped).
std::shared_ptr<Supervision> install_process_supervision(std::shared_ptr<Supervision> supervision);

}  // namespace quorvane::net
