/*
 * Reads a state file whole under a size limit, and renames a damaged one out of the way. Both
 * functions report a missing file as a success without a value, so callers must tell that apart
 * from an error.
 */
#include "os/linux/state_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include <fmt/core.h>

#include "common/system_error.h"
#include "common/unique_fd.h"
#include "os/linux/secure_file_store.h"

namespace quorvane::os {

Result<std::optional<std::string>> read_state_file(const std::filesystem::path& path,
                                                   size_t max_bytes, bool follow_link) {
    const UniqueFd fd(
        ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (follow_link ? 0 : O_NOFOLLOW)));
    if (!fd) {
        if (errno == ENOENT) {
            return std::optional<std::string>();
        }
        return fail(os_error_text(errno), ErrorKind::Io);
    }
    // Type and size are taken from the open descriptor, so they describe the very file that is
    // read even if the path is replaced meanwhile.
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) {
        return fail(os_error_text(errno), ErrorKind::Io);
    }
    if (!S_ISREG(info.st_mode)) {
        return fail(os_error_text(EINVAL), ErrorKind::Io);
    }
    // Refuses a large file before reading any of it; one of exactly `max_bytes` passes.
    if (static_cast<uint64_t>(info.st_size) > max_bytes) {
        return fail(os_error_text(EFBIG), ErrorKind::Io);
    }
    auto text = read_up_to(fd.get(), max_bytes);
    if (!text) {
        return fail(text.error().full(), ErrorKind::Io);
    }
    // The file may have grown since it was measured.
    if (!*text) {
        return fail(os_error_text(EFBIG), ErrorKind::Io);
    }
    return std::move(*text);
}

Result<std::optional<std::filesystem::path>> keep_damaged_file(const std::filesystem::path& path) {
    const std::string base = fmt::format("{}.damaged-{}", path.string(), std::time(nullptr));
    // Stands as the reported error if all 1000 names, the plain one and "-1" to "-999", are taken.
    int code = EEXIST;
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const std::string aside = attempt == 0 ? base : fmt::format("{}-{}", base, attempt);
        // RENAME_NOREPLACE checks and renames in one step, so a copy created meanwhile is not
        // overwritten.
        if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) {
            return std::optional<std::filesystem::path>(aside);
        }
        code = errno;
        if (code == ENOENT) {
            return std::optional<std::filesystem::path>();
        }
        if (code != EEXIST) {
            break;
        }
    }
    return fail(
        Error(os_error_text(code))
            .context(fmt::format("не удалось отложить повреждённый файл {}", path.string())));
}

}  // namespace quorvane::os
