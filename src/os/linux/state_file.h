// Reading a state file whole, and keeping a damaged one aside before it is replaced, so that
// a file the program cannot read is never silently overwritten.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/error.h"

namespace quorvane::os {

// The whole content of a regular file; nothing when it does not exist. Anything else that
// stops the read (no right to read it, not a regular file, a read error, more than
// `max_bytes` bytes) is an error with the system's text. The open does not block on a FIFO
// put in the file's place, and no more than `max_bytes` + 1 bytes are ever held. Without
// `follow_link`, a symbolic link in the file's place is an error too.
Result<std::optional<std::string>> read_state_file(const std::filesystem::path& path,
                                                   size_t max_bytes = SIZE_MAX,
                                                   bool follow_link = true);

// Renames `path` to "<path>.damaged-<unix seconds>" (with "-1", "-2", … added when that name
// is taken), never replacing an earlier copy; gives the new name. A file that is already
// gone gives nothing.
Result<std::optional<std::filesystem::path>> keep_damaged_file(const std::filesystem::path& path);

}  // namespace quorvane::os
