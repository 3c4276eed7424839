/*
 * Replaces a file's content so that a reader opening the target finds the old content or the new,
 * not a part of it. The content goes to a temporary file in the same folder, is flushed to disk,
 * and only then takes the target's name. A failure up to the rename leaves the target as it was.
 */
#include "os/atomic_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <string>

#include <fmt/core.h>

namespace quorvane::os {
namespace {

class Descriptor {
  public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

  private:
    int fd_;
};

Status system_error(int code) {
    return fail(std::strerror(code));
}

Status write_all(int fd, std::string_view content) {
    while (!content.empty()) {
        const ssize_t n = ::write(fd, content.data(), content.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return system_error(errno);
        }
        // write may accept fewer bytes than asked; the loop sends the rest.
        content.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

}  // namespace

Status write_file_atomic(const std::filesystem::path& target, std::string_view content) {
    const std::filesystem::path dir = target.has_parent_path() ? target.parent_path() : ".";
    std::random_device random;
    std::filesystem::path temp;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temp = dir / fmt::format(".{}.{:08x}.tmp", target.filename().string(), random());
        // O_EXCL refuses an existing name, so another writer's temporary file isn't touched; a
        // taken name leads to another try.
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) {
            return system_error(errno);
        }
    }
    if (fd < 0) {
        return system_error(EEXIST);
    }
    Descriptor file(fd);
    // The code is passed in, so errno is read before unlink can change it.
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
    // Released first, so the destructor doesn't close the same number again.
    if (::close(file.release()) != 0) {
        return discard(errno);
    }
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        return discard(errno);
    }
    // Flushes the new name in the folder; failure is ignored because the rename has already
    // happened.
    Descriptor folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() >= 0) {
        ::fsync(folder.get());
    }
    return {};
}

}  // namespace quorvane::os
