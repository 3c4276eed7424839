// Starting the program with the desktop session: the XDG autostart entry
// $XDG_CONFIG_HOME/autostart/quorvane.desktop, which starts this program hidden in the tray.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.h"

namespace quorvane::ui {

// The entry's path; fails when no config folder can be found.
Result<std::filesystem::path> autostart_file();

// The Exec value: the program quoted as the desktop-entry rules ask (reserved characters
// escaped inside the quotes, then the string escape of backslashes, and "%" doubled), then
// " --tray".
std::string autostart_exec(const std::filesystem::path& program);

// The whole entry for `program`.
std::string autostart_entry(const std::filesystem::path& program);

// Whether the entry exists and starts `program` with `--tray`; any failure counts as no.
bool autostart_enabled(const std::filesystem::path& entry, const std::filesystem::path& program);

// Writes the entry (replacing it whole) or removes it; a missing entry is already removed.
// "не удалось изменить автозапуск: {}" with the system's text on failure.
Status set_autostart(const std::filesystem::path& entry, const std::filesystem::path& program,
                     bool on);

}  // namespace quorvane::ui
