#include "desktop/unattended/owner_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/system_error.h"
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
    const auto folder = QV_TRY(os::make_user_subfolder(data.get(), kOwnerFolderName, owner, true));
    if (::unlinkat(folder.fd.get(), kActionFileName, 0) != 0 && errno != ENOENT) {
        return failf("{}: {}", (owner_folder_path() / kActionFileName).string(),
                     os_error_text(errno));
    }
    return {};
}

Result<os::UserSubfolder> open_owner_folder() {
    const auto data = QV_TRY(os::open_trusted_folder(os::machine_data_folder(), 0));
    return os::open_user_subfolder(data.get(), kOwnerFolderName);
}

}  // namespace quorvane::unattended
