/*
 * Writes files so that a failure leaves no half-written content under the final name. The content
 * goes to a randomly named file in the target's own folder, is flushed, and only then takes the
 * target's name by a rename. The exclusive creation underneath reports a taken name as EEXIST,
 * which the caller answers with a new random name.
 */
#include "os/linux/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <fmt/core.h>

#include "common/hex.h"
#include "common/random.h"
#include "common/system_error.h"
#include "common/unique_fd.h"
#include "common/write_all.h"

namespace quorvane::os {
namespace {

Status system_error(int code) {
    return fail(os_error_text(code));
}

}  // namespace

int write_new_file(const std::filesystem::path& path, std::span<const uint8_t> bytes, mode_t mode) {
    UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!file) {
        return errno;
    }
    int error = 0;
    // The mode is set explicitly: the creation mode passes through the umask.
    if (::fchmod(file.get(), mode) != 0) {
        // errno is cleared first so that a write failure that sets none is still reported, as EIO,
        // and not as 0, which means success.
        error = errno;
    } else if (errno = 0; !write_all(file.get(), bytes)) {
        error = errno != 0 ? errno : EIO;
    } else if (::fsync(file.get()) != 0 || ::close(file.release()) != 0) {
        error = errno;
    }
    if (error != 0) {
        file.reset();
        ::unlink(path.c_str());
    }
    return error;
}

Status write_file_atomic(const std::filesystem::path& target, std::string_view content) {
    const std::filesystem::path dir = target.has_parent_path() ? target.parent_path() : ".";
    const std::span bytes(reinterpret_cast<const uint8_t*>(content.data()), content.size());
    std::filesystem::path temp;
    int written = EEXIST;
    // Only a taken name is worth another try; any other result, success included, ends the loop.
    for (int attempt = 0; attempt < 100 && written == EEXIST; ++attempt) {
        uint8_t suffix[8];
        random_bytes(suffix);
        temp = dir / fmt::format(".{}.{}.tmp", target.filename().string(), hex_string(suffix));
        written = write_new_file(temp, bytes, 0600);
    }
    if (written != 0) {
        return system_error(written);
    }
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        const int error = errno;
        ::unlink(temp.c_str());
        return system_error(error);
    }
    // The rename itself lives in the folder, so the folder is flushed too. This is best effort:
    // the new content is already in place.
    const UniqueFd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder) {
        ::fsync(folder.get());
    }
    return {};
}

}  // namespace quorvane::os
