/*
 * Answers where the service's files lie and what state the service is in. Installation is judged
 * from the unit file on disk and running from systemd's own answer, so an installed service may
 * well be stopped.
 */
#include "desktop/service/service_files.h"

#include <sys/stat.h>

#include <span>
#include <string_view>

#include "build_settings.h"
#include "os/linux/known_folders.h"
#include "os/linux/secure_file_store.h"
#include "os/systemd/systemd_manager.h"

namespace quorvane::service {

std::filesystem::path service_unit_path() {
    // The appended path must stay relative: joining one that starts with a slash would discard the
    // machine root.
    return os::machine_root() / "etc/systemd/system" / kServiceUnitName;
}

std::filesystem::path service_version_path() {
    return os::machine_data_folder() / "service-version";
}

bool service_installed() {
    struct stat info {};
    // lstat does not follow links, so a symbolic link at this path counts as not installed.
    return ::lstat(service_unit_path().c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

Status record_service_version() {
    QV_TRY(os::open_owned_folder(os::machine_data_folder(), 0, 0755));
    const std::string_view version = quorvane::build::kVersion;
    // No secret, and the owner's window must read it to confirm a service update.
    return os::write_readable_file(
        service_version_path(),
        std::span(reinterpret_cast<const uint8_t*>(version.data()), version.size()));
}

bool service_running() {
    auto manager = os::open_systemd_manager();
    if (!manager) {
        return false;
    }
    auto state = (*manager)->unit_state(kServiceUnitName);
    // Only the exact state counts; a unit still "activating" is reported as not running.
    return state && *state == "active";
}

}  // namespace quorvane::service
