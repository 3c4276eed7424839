/*
 * Puts new bytes in the place of the program's file with two renames: the current file moves to
 * its old path, then the finished new file takes its name. Leftovers under both names are removed
 * first, and a failed step stops the sequence.
 */
#include "desktop/update/install.h"

#include <cerrno>

#include <fmt/format.h>

#include "common/system_error.h"
#include "desktop/update_paths.h"

namespace quorvane::update {

namespace {

Error replace_failure(const std::filesystem::path& program, int error) {
    if (error == EACCES || error == EPERM || error == EROFS) {
        return Error(
            fmt::format("В папку {} нельзя писать без прав администратора — перенесите "
                        "Quorvane в свою папку, например на рабочий стол",
                        program.parent_path().string()));
    }
    return Error(fmt::format("не удалось заменить программу: {}", os_error_text(error)));
}

}  // namespace

Status install_update(const std::filesystem::path& program, std::span<const uint8_t> verified,
                      UpdateFiles& files) {
    const std::filesystem::path old = old_exe_path(program);
    std::filesystem::path fresh = program;
    // Kept in the program's own folder, because a rename cannot cross file systems; "quorvane"
    // gives "quorvane.new".
    fresh.replace_filename(program.filename().string() + ".new");

    (void)files.remove(old);
    (void)files.remove(fresh);
    if (const int error = files.write_new(fresh, verified, 0755); error != 0) {
        return fail(replace_failure(program, error));
    }
    if (const int error = files.rename(program, old); error != 0) {
        (void)files.remove(fresh);
        return fail(replace_failure(program, error));
    }
    // Nothing bears the program's name between the two renames, so a failure here moves the old
    // file back.
    if (const int error = files.rename(fresh, program); error != 0) {
        (void)files.rename(old, program);
        (void)files.remove(fresh);
        return failf("не удалось заменить программу: {}", os_error_text(error));
    }
    return {};
}

}  // namespace quorvane::update
