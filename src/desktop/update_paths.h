// Where a self-update leaves its files: the download folder and the replaced
// program beside the running one.
#pragma once

#include <filesystem>

#include "common/error.h"

namespace quorvane::update {

// "update" in the per-user cache folder; not created here.
Result<std::filesystem::path> update_dir();
// "update.lock" beside the update folder: held shared by every running copy that may tidy the
// folder up, so that one start alone can know it is the only copy.
Result<std::filesystem::path> update_lock_path();
// The program's path with ".old" appended to its file name.
std::filesystem::path old_exe_path(const std::filesystem::path& program);
// The file of the running program.
Result<std::filesystem::path> running_program();

}  // namespace quorvane::update
