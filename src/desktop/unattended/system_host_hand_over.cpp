/*
 * Carries settings from one process to another through a sealed file whose folder supplies both
 * the key and the expected owner. The writer seals with the key in the target folder; the reader
 * opens the file's parent folder and unseals with the key found there, so the file must stay where
 * it was written.
 */
#include "desktop/unattended/system_host_hand_over.h"

#include <fcntl.h>

#include <fmt/core.h>

#include "common/random.h"
#include "os/linux/known_folders.h"
#include "os/linux/secure_file_store.h"

namespace quorvane::unattended {

Result<std::filesystem::path> write_system_host_hand_over(const Settings& settings,
                                                          const std::filesystem::path& folder) {
    QV_TRY(validate_system_host_settings(settings));
    // The dereference relies on the validation above, which refuses an owner text that does not
    // parse.
    const uid_t owner = *os::parse_owner_text(settings.owner);
    const auto fd = QV_TRY(os::open_owned_folder(folder, owner, 0700));
    const auto sealed =
        QV_TRY(seal_settings_with(settings, {fd.get(), owner, os::SealScope::User, folder}));
    const auto path = folder / fmt::format("quorvane-system-{}.bin", random_u64());
    QV_TRY(os::write_file_secure(path, sealed, settings.owner));
    return path;
}

Result<Settings> read_system_host_hand_over(const std::filesystem::path& path,
                                            std::span<const uint8_t> sealed) {
    const auto parent = path.parent_path();
    // A bare file name has an empty parent path, which leaves no folder to take the key from.
    if (parent.empty()) {
        return fail("папка настроек");
    }
    const auto folder = QV_TRY(os::open_user_subfolder(AT_FDCWD, parent.string()));
    auto settings = QV_TRY(
        parse_settings_with(sealed, {folder.fd.get(), folder.owner, os::SealScope::User, parent}));
    if (os::parse_owner_text(settings.owner) != folder.owner) {
        return failf("{}: настройки другого владельца", path.string());
    }
    return settings;
}

}  // namespace quorvane::unattended
