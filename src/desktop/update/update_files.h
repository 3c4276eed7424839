// The file operations that replace the program, behind one interface so that
// tests can make any of them fail (running as root, permissions alone cannot).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <span>

namespace quorvane::update {

class UpdateFiles {
  public:
    virtual ~UpdateFiles() = default;
    // Each gives 0 or the system's error number.
    virtual int remove(const std::filesystem::path& path) = 0;
    virtual int rename(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
    // Creates a new file (never through a link, never over an existing one)
    // holding `bytes` with `mode`, flushed to disk.
    virtual int write_new(const std::filesystem::path& path, std::span<const uint8_t> bytes,
                          mode_t mode) = 0;
};

// The operating system's files.
UpdateFiles& system_update_files();

}  // namespace quorvane::update
