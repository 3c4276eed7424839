/*
 * Carries out the program-replacing file operations with direct system calls and hands each
 * failure back as an error number, so callers compare integers and catch nothing. One object
 * without state serves the whole process.
 */
#include "desktop/update/update_files.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "os/linux/atomic_file.h"

namespace quorvane::update {

namespace {

class SystemUpdateFiles final : public UpdateFiles {
  public:
    int remove(const std::filesystem::path& path) override {
        return ::unlink(path.c_str()) == 0 ? 0 : errno;
    }
    int rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
        // An existing target is replaced in one step.
        return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
    }
    int write_new(const std::filesystem::path& path, std::span<const uint8_t> bytes,
                  mode_t mode) override {
        return os::write_new_file(path, bytes, mode);
    }
};

}  // namespace

UpdateFiles& system_update_files() {
    static SystemUpdateFiles files;
    return files;
}

}  // namespace quorvane::update
