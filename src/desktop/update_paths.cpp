/*
 * Derives the update paths by joining fixed names to looked-up folders, passing a failed lookup on
 * to the caller.
 */
#include "desktop/update_paths.h"

#include <system_error>

#include "common/system_error.h"
#include "os/linux/known_folders.h"

namespace quorvane::update {

Result<std::filesystem::path> update_dir() {
    return QV_TRY(os::user_cache_folder()) / "update";
}

Result<std::filesystem::path> update_lock_path() {
    return QV_TRY(os::user_cache_folder()) / "update.lock";
}

std::filesystem::path old_exe_path(const std::filesystem::path& program) {
    std::filesystem::path old = program;
    // Appends instead of swapping the extension: "app.bin" becomes "app.bin.old", in the same
    // folder.
    old.replace_filename(program.filename().string() + ".old");
    return old;
}

Result<std::filesystem::path> running_program() {
    return os::own_program_path();
}

}  // namespace quorvane::update
