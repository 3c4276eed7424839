/*
 * Works out the program's per-user folders from the environment and creates them privately. The
 * three public lookups differ only in the variable and fallback they pass on; the home folder is
 * looked up only when that variable is unusable. The lookups touch no folder on disk, so a caller
 * has to create the result before writing there.
 */
#include "os/known_folders.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace quorvane::os {
namespace {

std::filesystem::path usable_variable(const char* name) {
    const char* value = std::getenv(name);
    // An empty value is refused here too: its first character is the terminator, not a slash.
    if (value == nullptr || value[0] != '/') {
        return {};
    }
    return value;
}

Result<std::filesystem::path> home_dir() {
    std::filesystem::path home = usable_variable("HOME");
    if (!home.empty()) {
        return home;
    }
    if (const passwd* entry = getpwuid(getuid());
        entry != nullptr && entry->pw_dir != nullptr && entry->pw_dir[0] == '/') {
        return std::filesystem::path(entry->pw_dir);
    }
    return fail("не найдена домашняя папка пользователя");
}

Result<std::filesystem::path> base_dir(const char* variable, const char* fallback) {
    std::filesystem::path base = usable_variable(variable);
    if (base.empty()) {
        // With HOME=/home/user and XDG_STATE_HOME unset, the fallback gives
        // /home/user/.local/state, and the result is /home/user/.local/state/quorvane.
        base = QV_TRY(home_dir()) / fallback;
    }
    return base / "quorvane";
}

}  // namespace

Result<std::filesystem::path> config_dir() {
    return base_dir("XDG_CONFIG_HOME", ".config");
}
Result<std::filesystem::path> cache_dir() {
    return base_dir("XDG_CACHE_HOME", ".cache");
}
Result<std::filesystem::path> state_dir() {
    return base_dir("XDG_STATE_HOME", ".local/state");
}

Status ensure_private_dir(const std::filesystem::path& dir) {
    // Walk down from the root so that every folder we create is 0700 from the start.
    std::filesystem::path partial;
    for (const auto& part : dir) {
        partial /= part;
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
            return fail(std::strerror(errno));
        }
    }
    struct stat info {};
    if (::stat(dir.c_str(), &info) != 0) {
        return fail(std::strerror(errno));
    }
    // EEXIST above is also what mkdir gives for a plain file of that name, so the type needs its
    // own check.
    if (!S_ISDIR(info.st_mode)) {
        return fail(std::strerror(ENOTDIR));
    }
    if (info.st_uid == ::geteuid() && (info.st_mode & 0777) != 0700 &&
        ::chmod(dir.c_str(), 0700) != 0) {
        return fail(std::strerror(errno));
    }
    return {};
}

}  // namespace quorvane::os
