// Replacing a state file whole: a reader sees either the old or the new
// content, never a mix, even after a crash or power loss.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "common/error.h"

namespace quorvane::os {

// Creates `path` as a new file (never through a link, never over anything that
// exists) with exactly `mode`, whatever the umask, holding `bytes`, flushed to
// disk and closed. On a failure after the creation the file is removed again.
// 0 or the system's error number (EEXIST when the name is taken).
int write_new_file(const std::filesystem::path& path, std::span<const uint8_t> bytes, mode_t mode);

// Writes `content` to a new private (0600) file beside `target`, flushes it,
// renames it over `target` and flushes the folder. Two writers never share a
// temporary file. The error text is the system's.
Status write_file_atomic(const std::filesystem::path& target, std::string_view content);

}  // namespace quorvane::os
