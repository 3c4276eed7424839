// Replacing the program's file by a verified build, keeping the old one beside
// it under ".old" until the next start removes it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

#include "common/error.h"
#include "desktop/update/update_files.h"

namespace quorvane::update {

// Writes `verified` (the bytes the signed list and the hash were checked
// against) as the new program, 0755, by rename into place. On failure the
// program file is untouched or put back, and no new file is left.
Status install_update(const std::filesystem::path& program, std::span<const uint8_t> verified,
                      UpdateFiles& files = system_update_files());

}  // namespace quorvane::update
