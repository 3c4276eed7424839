#include "net/policy_file.h"

#include <string>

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
        keep_aside(path);
        return fail(std::move(content).error());
    }
    if (!*content) {
        return std::optional<Policy>();
    }
    auto policy = parse_policy(**content);
    if (!policy) {
        keep_aside(path);
        return fail(std::move(policy).error().context(kDamagedPolicy));
    }
    return std::optional<Policy>(std::move(*policy));
}

Status save_policy(const std::filesystem::path& path, const Policy& policy) {
    return quorvane::os::write_file_atomic(path, to_json_text(policy));
}

}  // namespace quorvane::net
