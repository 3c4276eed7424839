// The service switches of the command line that an elevated copy of the program runs:
// --install-service (optionally with --unattended-settings <file>) and --update-service.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "common/error.h"
#include "desktop/command_line.h"

namespace quorvane::service {

// Runs the switch `name` when this build serves it; nothing when it does not.
std::optional<Status> run_service_switch(std::string_view name,
                                         const command_line::Arguments& args);

// Writes the owner's system host settings from a sealed hand-over file into the machine data
// folder (root's; the settings file itself belongs to the owner), and the owner's viewer policy
// when none exists.
Status install_unattended_settings(const std::filesystem::path& hand_over);

}  // namespace quorvane::service
