#include "desktop/update/update_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "common/unique_fd.h"
#include "common/write_all.h"

namespace quorvane::update {

namespace {

class SystemUpdateFiles final : public UpdateFiles {
  public:
    int remove(const std::filesystem::path& path) override {
        return ::unlink(path.c_str()) == 0 ? 0 : errno;
    }
    int rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
        return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
    }
    int write_new(const std::filesystem::path& path, std::span<const uint8_t> bytes,
                  mode_t mode) override {
        const UniqueFd fd(
            ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
        if (!fd) {
            return errno;
        }
        // The mode is set explicitly: the creation mode passes through the umask.
        if (::fchmod(fd.get(), mode) != 0 || !write_all(fd.get(), bytes) ||
            ::fsync(fd.get()) != 0) {
            const int error = errno != 0 ? errno : EIO;
            ::unlink(path.c_str());
            return error;
        }
        return 0;
    }
};

}  // namespace

UpdateFiles& system_update_files() {
    static SystemUpdateFiles files;
    return files;
}

}  // namespace quorvane::update
