#include "os/linux/atomic_file.h"

#include <fcntl.h>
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

Status write_file_atomic(const std::filesystem::path& target, std::string_view content) {
    const std::filesystem::path dir = target.has_parent_path() ? target.parent_path() : ".";
    std::filesystem::path temp;
    UniqueFd file;
    for (int attempt = 0; attempt < 100 && !file; ++attempt) {
        uint8_t suffix[8];
        random_bytes(suffix);
        temp = dir / fmt::format(".{}.{}.tmp", target.filename().string(), hex_string(suffix));
        file.reset(
            ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!file && errno != EEXIST) {
            return system_error(errno);
        }
    }
    if (!file) {
        return system_error(EEXIST);
    }
    auto discard = [&](int code) {
        ::unlink(temp.c_str());
        return system_error(code);
    };
    if (auto written = write_all(file.get(), content); !written) {
        ::unlink(temp.c_str());
        return written;
    }
    if (::fsync(file.get()) != 0) {
        return discard(errno);
    }
    if (::close(file.release()) != 0) {
        return discard(errno);
    }
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        return discard(errno);
    }
    const UniqueFd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder) {
        ::fsync(folder.get());
    }
    return {};
}

}  // namespace quorvane::os
