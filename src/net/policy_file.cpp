#include "net/policy_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include <fmt/core.h>

#include "common/random.h"
#include "common/system_error.h"
#include "common/unique_fd.h"
#include "os/known_folders.h"

namespace quorvane_net {
namespace {

using quorvane::fail;
using quorvane::os_error_text;
using quorvane::Result;
using quorvane::Status;
using quorvane::UniqueFd;

constexpr const char* kDamagedPolicy = "Список блокировок Quorvane повреждён";

Status last_os_error() {
    return fail(os_error_text(errno), quorvane::ErrorKind::Io);
}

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

Status write_all(int fd, std::string_view content) {
    while (!content.empty()) {
        const ssize_t written = ::write(fd, content.data(), content.size());
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written < 0) {
            return last_os_error();
        }
        content.remove_prefix(static_cast<size_t>(written));
    }
    return {};
}

Status write_flush_close(UniqueFd file, std::string_view content) {
    QV_TRY(write_all(file.get(), content));
    if (::fsync(file.get()) != 0) {
        return last_os_error();
    }
    if (::close(file.release()) != 0) {
        return last_os_error();
    }
    return {};
}

// Makes the rename itself durable; a folder that cannot be flushed changes nothing for the
// caller, the file is in place either way.
void flush_folder(const std::filesystem::path& folder) {
    UniqueFd fd(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd) {
        ::fsync(fd.get());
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
    std::filesystem::path temporary = path;
    temporary.replace_extension(fmt::format("{:016x}.tmp", quorvane::random_u64()));
    UniqueFd file(
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file) {
        // Nothing was created: a file of that name is someone else's and stays.
        return last_os_error();
    }
    Status written = write_flush_close(std::move(file), to_json_text(policy));
    if (written && ::rename(temporary.c_str(), path.c_str()) != 0) {
        written = last_os_error();
    }
    if (!written) {
        ::unlink(temporary.c_str());
        return written;
    }
    flush_folder(path.parent_path());
    return {};
}

}  // namespace quorvane_net
