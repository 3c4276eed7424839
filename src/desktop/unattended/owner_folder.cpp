#include "desktop/unattended/owner_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "common/system_error.h"
#include "desktop/unattended/system_host_settings.h"
#include "desktop/unattended/viewer_action.h"

namespace quorvane::unattended {
namespace {

Result<UniqueFd> open_data_folder() {
    // Root's, and nobody else may write in it.
    return os::open_owned_folder(os::machine_data_folder(), 0, 0755);
}

}  // namespace

std::filesystem::path owner_folder_path() {
    return os::machine_data_folder() / kOwnerFolderName;
}

quorvane::Status ensure_owner_folder(uid_t user) {
    const auto data = QV_TRY(open_data_folder());
    struct stat info {};
    if (::fstatat(data.get(), kOwnerFolderName, &info, AT_SYMLINK_NOFOLLOW) == 0) {
        return {};  // there already: only the elevated install hands it to someone else
    }
    QV_TRY(os::make_user_subfolder(data.get(), kOwnerFolderName, user, false));
    return {};
}

quorvane::Status give_owner_folder(uid_t owner) {
    const auto data = QV_TRY(open_data_folder());
    struct stat before {};
    const bool handed_over =
        ::fstatat(data.get(), kOwnerFolderName, &before, AT_SYMLINK_NOFOLLOW) == 0 &&
        before.st_uid != owner;
    const auto folder = QV_TRY(os::make_user_subfolder(data.get(), kOwnerFolderName, owner, true));
    std::vector<const char*> leftovers = {kActionFileName};
    if (handed_over) {
        leftovers.push_back(os::kSealKeyFileName);
    }
    for (const char* name : leftovers) {
        if (::unlinkat(folder.fd.get(), name, 0) != 0 && errno != ENOENT) {
            return failf("{}: {}", (owner_folder_path() / name).string(), os_error_text(errno));
        }
    }
    return {};
}

Result<os::UserSubfolder> open_owner_folder() {
    const auto data = QV_TRY(os::open_trusted_folder(os::machine_data_folder(), 0));
    return os::open_user_subfolder(data.get(), kOwnerFolderName);
}

os::SealKeyFolder owner_key_folder(const os::UserSubfolder& folder) {
    return {folder.fd.get(), folder.owner, os::SealScope::Owner, owner_folder_path()};
}

}  // namespace quorvane::unattended
