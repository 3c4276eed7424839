// Replacing a state file whole: a reader sees either the old or the new
// content, never a mix, even after a crash or power loss.
#pragma once

#include <filesystem>
#include <string_view>

#include "common/error.h"

namespace quorvane::os {

// Writes `content` to a new private (0600) file beside `target`, flushes it,
// renames it over `target` and flushes the folder. Two writers never share a
// temporary file. The error text is the system's.
Status write_file_atomic(const std::filesystem::path& target, std::string_view content);

}  // namespace quorvane::os
