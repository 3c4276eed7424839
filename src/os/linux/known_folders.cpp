/*
 * Builds the paths of the per-user and machine-wide folders, and opens or creates folders as
 * descriptors. The path functions create nothing: they join names to an environment variable, the
 * home folder or the machine root. The opening functions refuse a link in the last place of the
 * path, then check owner or rights through the descriptor just opened, so the checks and the
 * caller's later work concern the same folder even if its name is moved meanwhile.
 */
#include "os/linux/known_folders.h"

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "common/system_error.h"
#include "common/test_overrides.h"

namespace quorvane::os {
namespace {

// Used for the per-user paths; the machine-wide paths below spell the name in their own literals,
// so a change here does not move them.
constexpr const char* kFolderName = "quorvane";

// With XDG_CACHE_HOME=/data/c the cache is /data/c/quorvane; with it unset or relative and
// HOME=/home/u it is /home/u/.cache/quorvane. The home folder is looked up in the second case
// alone, so an absolute variable works without one.
Result<std::filesystem::path> xdg_folder(const char* variable, const char* default_below_home) {
    if (auto base = absolute_env_path(variable)) {
        return *base / kFolderName;
    }
    auto home = QV_TRY(home_folder());
    return home / default_below_home / kFolderName;
}

Status make_folder(const std::filesystem::path& folder, mode_t mode) {
    // EEXIST counts as success whatever bears the name, even a file or a link; open_owned_folder
    // finds that out when it opens the folder. An existing folder keeps its rights here, and a new
    // one gets `mode` less the umask.
    if (::mkdir(folder.c_str(), mode) == 0 || errno == EEXIST) {
        return {};
    }
    return failf("не удалось создать папку {}: {}", folder.string(), os_error_text(errno));
}

Status make_parents(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> missing;
    // Climbs until a parent exists: for /a/b/c/d with only /a present it gathers /a/b/c, then
    // /a/b. They are made in reverse, since mkdir needs the outer folder first.
    for (auto parent = folder.parent_path(); !parent.empty() && parent != parent.root_path();
         parent = parent.parent_path()) {
        struct stat info {};
        if (::stat(parent.c_str(), &info) == 0) {
            break;
        }
        missing.push_back(parent);
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        QV_TRY(make_folder(*it, 0700));
    }
    return {};
}

Result<UniqueFd> open_folder_nofollow(const std::filesystem::path& folder) {
    UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        return failf("не удалось открыть папку {}: {}", folder.string(), os_error_text(errno));
    }
    return fd;
}

Result<struct stat> stat_owned(int fd, const std::filesystem::path& folder, uid_t owner) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        return failf("не удалось открыть папку {}: {}", folder.string(), os_error_text(errno));
    }
    if (info.st_uid != owner) {
        return failf("папка {} принадлежит другому пользователю", folder.string());
    }
    return info;
}

}  // namespace

std::optional<std::filesystem::path> absolute_env_path(const char* name) {
    const char* value = std::getenv(name);
    // An empty value has its terminating zero at index 0, so this one test turns it down too.
    if (value == nullptr || value[0] != '/') {
        return std::nullopt;
    }
    return std::filesystem::path(value);
}

Result<std::filesystem::path> home_folder() {
    if (auto home = absolute_env_path("HOME")) {
        return *home;
    }
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    // getpwuid_r returns 0 with `found` null when the user has no entry, so both are tested. The
    // strings of the entry lie in `buffer`, hence the path is copied out before returning.
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
        found != nullptr && found->pw_dir != nullptr && found->pw_dir[0] == '/') {
        return std::filesystem::path(found->pw_dir);
    }
    return fail("не удалось найти домашнюю папку пользователя");
}

Result<std::filesystem::path> user_config_folder() {
    return xdg_folder("XDG_CONFIG_HOME", ".config");
}

Result<std::filesystem::path> user_cache_folder() {
    return xdg_folder("XDG_CACHE_HOME", ".cache");
}

Result<std::filesystem::path> user_state_folder() {
    return xdg_folder("XDG_STATE_HOME", ".local/state");
}

std::filesystem::path machine_root() {
    if (quorvane::test_overrides_active()) {
        if (auto root = absolute_env_path("QUORVANE_TEST_MACHINE_ROOT")) {
            return *root;
        }
    }
    return "/";
}

std::filesystem::path machine_data_folder() {
    // The right side must stay relative: joining an absolute path would replace the root and
    // bypass a test's folder.
    return machine_root() / "var/lib/quorvane";
}

std::filesystem::path machine_log_folder() {
    return machine_root() / "var/log/quorvane";
}

std::filesystem::path program_folder() {
    return machine_root() / "opt/quorvane";
}

std::filesystem::path machine_runtime_folder() {
    return machine_root() / "run/quorvane";
}

Result<UniqueFd> open_owned_folder(const std::filesystem::path& folder, uid_t owner, mode_t mode) {
    QV_TRY(make_parents(folder));
    QV_TRY(make_folder(folder, mode));
    auto fd = QV_TRY(open_folder_nofollow(folder));
    const struct stat info = QV_TRY(stat_owned(fd.get(), folder, owner));
    // Rights are taken away, never added. With `mode` 0700, a folder at 0755 has 0055 too much and
    // becomes 0700, while one at 0500 stays as it is. The mask 07777 brings the setuid, setgid and
    // sticky bits into the comparison.
    const mode_t permissions = info.st_mode & 07777;
    if ((permissions & ~mode) != 0 && ::fchmod(fd.get(), permissions & mode) != 0) {
        return failf("не удалось закрыть доступ к папке {}: {}", folder.string(),
                     os_error_text(errno));
    }
    return fd;
}

Result<UniqueFd> open_trusted_folder(const std::filesystem::path& folder, uid_t owner) {
    auto fd = QV_TRY(open_folder_nofollow(folder));
    const struct stat info = QV_TRY(stat_owned(fd.get(), folder, owner));
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return failf("в папку {} могут писать другие пользователи", folder.string());
    }
    return fd;
}

Result<UserSubfolder> make_user_subfolder(int parent_fd, const std::string& name, uid_t owner,
                                          bool take_over) {
    // Remembered because a folder made just now belongs to the calling user, often not yet to
    // `owner`; the ownership refusal below must let it through to the fchown.
    const bool made = ::mkdirat(parent_fd, name.c_str(), 0700) == 0;
    if (!made && errno != EEXIST) {
        return failf("не удалось создать папку {}: {}", name, os_error_text(errno));
    }
    UniqueFd fd(::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        return failf("не удалось открыть папку {}: {}", name, os_error_text(errno));
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) {
        return failf("не удалось открыть папку {}: {}", name, os_error_text(errno));
    }
    if (!S_ISDIR(info.st_mode)) {
        return failf("{} — не папка", name);
    }
    if (info.st_uid != owner && !made && !take_over) {
        return failf("папка {} принадлежит другому пользователю", name);
    }
    // Rights first, owner second: the folder is never open to anyone between the two.
    if ((info.st_mode & 07777) != 0700 && ::fchmod(fd.get(), 0700) != 0) {
        return failf("не удалось закрыть доступ к папке {}: {}", name, os_error_text(errno));
    }
    // A group of -1 leaves the folder's group unchanged.
    if (info.st_uid != owner && ::fchown(fd.get(), owner, static_cast<gid_t>(-1)) != 0) {
        return failf("не удалось передать папку {}: {}", name, os_error_text(errno));
    }
    return UserSubfolder{std::move(fd), owner};
}

Result<UserSubfolder> open_user_subfolder(int parent_fd, const std::string& name) {
    // O_PATH needs no read permission on the folder itself. The descriptor serves fstat and as the
    // base of further *at calls, but cannot list the folder. The owner is reported to the caller,
    // not compared with anyone.
    UniqueFd fd(::openat(parent_fd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        return failf("не удалось открыть папку {}: {}", name, os_error_text(errno));
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) {
        return failf("не удалось открыть папку {}: {}", name, os_error_text(errno));
    }
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return failf("в папку {} могут писать другие пользователи", name);
    }
    return UserSubfolder{std::move(fd), info.st_uid};
}

Result<std::filesystem::path> own_program_path() {
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) {
        return fail(os_error_text(error.value()));
    }
    return path;
}

}  // namespace quorvane::os
