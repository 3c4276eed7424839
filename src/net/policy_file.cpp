#include "net/policy_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "common/system_error.h"
#include "common/unique_fd.h"
#include "os/linux/atomic_file.h"
#include "os/linux/known_folders.h"

namespace quorvane::net {
namespace {

using quorvane::fail;
using quorvane::os_error_text;
using quorvane::Result;
using quorvane::Status;
using quorvane::UniqueFd;

constexpr const char* kDamagedPolicy = "Список блокировок Quorvane повреждён";

Result<std::string> read_all(int fd) {
    std::string content;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return fail(os_error_text(errno), quorvane::ErrorKind::Io);
        }
        if (got == 0) {
            return content;
        }
        content.append(buffer, static_cast<size_t>(got));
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
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) {
        if (errno == ENOENT) {
            return std::optional<Policy>();
        }
        return fail(os_error_text(errno), quorvane::ErrorKind::Io);
    }
    const std::string content = QV_TRY(read_all(file.get()));
    auto policy = QV_TRY_CTX(parse_policy(content), kDamagedPolicy);
    return std::optional<Policy>(std::move(policy));
}

Status save_policy(const std::filesystem::path& path, const Policy& policy) {
    return quorvane::os::write_file_atomic(path, to_json_text(policy));
}

}  // namespace quorvane::net
