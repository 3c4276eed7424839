#include "net/policy_file.h"

#include <string>

#include <fmt/core.h>

#include "common/log.h"
#include "os/linux/atomic_file.h"
#include "os/linux/known_folders.h"
#include "os/linux/state_file.h"

namespace quorvane::net {
namespace {

using quorvane::fail;
using quorvane::Result;
using quorvane::Status;

constexpr std::string_view kLogTarget = "quorvane_net";
constexpr const char* kDamagedPolicy = "Список блокировок Quorvane повреждён";

// A blocked list of thousands of devices is a few hundred kilobytes.
constexpr size_t kMaxPolicyFileBytes = size_t{1} << 20;

// Keeps a file that cannot be used under a name of its own, so that the next start begins
// with the default policy and the owner still has the old list.
void keep_aside(const std::filesystem::path& path) {
    auto aside = quorvane::os::keep_damaged_file(path);
    if (aside && *aside) {
        quorvane::log_warn(kLogTarget, "{} повреждён; его копия сохранена как {}", path.string(),
                           (*aside)->string());
    } else if (!aside) {
        quorvane::log_warn(kLogTarget, "{}", aside.error().full());
    }
}

// What lies in the file's place, in words, for a file that could not be read: the owner
// learns what to remove, not only the system's code.
std::string unreadable_reason(const std::filesystem::path& path, const Error& error) {
    std::error_code failed;
    const auto status = std::filesystem::symlink_status(path, failed);
    if (failed) {
        return error.full();
    }
    switch (status.type()) {
        case std::filesystem::file_type::symlink:
            return "на его месте символическая ссылка";
        case std::filesystem::file_type::directory:
            return "на его месте папка";
        case std::filesystem::file_type::fifo:
            return "на его месте канал (FIFO)";
        case std::filesystem::file_type::regular:
            break;
        default:
            return "на его месте не обычный файл";
    }
    const auto size = std::filesystem::file_size(path, failed);
    if (!failed && size > kMaxPolicyFileBytes) {
        return fmt::format("файл больше {} КиБ ({} байт)", kMaxPolicyFileBytes / 1024, size);
    }
    // Small again, or a regular file the system would not give: its own words.
    return error.full();
}

}  // namespace

Result<std::filesystem::path> user_viewer_policy_path() {
    auto folder = QV_TRY(quorvane::os::user_config_folder());
    return folder / kViewerPolicyFileName;
}

std::filesystem::path machine_viewer_policy_path() {
    return quorvane::os::machine_data_folder() / kViewerPolicyFileName;
}

Result<std::optional<Policy>> read_policy_file(const std::filesystem::path& path) {
    auto content = quorvane::os::read_state_file(path, kMaxPolicyFileBytes, false);
    if (!content) {
        std::string reason = unreadable_reason(path, content.error());
        keep_aside(path);
        return fail(
            Error(std::move(reason), ErrorKind::Io).context(path.string()).context(kDamagedPolicy));
    }
    if (!*content) {
        return std::optional<Policy>();
    }
    auto policy = parse_policy(**content);
    if (!policy) {
        keep_aside(path);
        return fail(std::move(policy).error().context(path.string()).context(kDamagedPolicy));
    }
    return std::optional<Policy>(std::move(*policy));
}

Status save_policy(const std::filesystem::path& path, const Policy& policy) {
    return quorvane::os::write_file_atomic(path, to_json_text(policy));
}

}  // namespace quorvane::net
