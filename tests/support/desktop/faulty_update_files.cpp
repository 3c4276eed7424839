/*
 * Records each file operation, then either returns the requested error without touching the disk
 * or hands the call to the real file layer.
 */
#include "support/desktop/faulty_update_files.h"

namespace quorvane::test {

int FaultyUpdateFiles::injected(Operation operation) {
    // Counting before comparing makes the first call number 1. Each operation has its own count,
    // which runs from construction: after two removes, the next one is reached with nth 3.
    const int count = ++counts_[static_cast<int>(operation)];
    return operation == operation_ && count == nth_ ? error_ : 0;
}

int FaultyUpdateFiles::remove(const std::filesystem::path& path) {
    // Logged before the fault check, so failed calls appear too.
    calls_.push_back("remove " + path.filename().string());
    if (const int error = injected(Operation::Remove)) {
        return error;
    }
    return update::system_update_files().remove(path);
}

int FaultyUpdateFiles::rename(const std::filesystem::path& from, const std::filesystem::path& to) {
    calls_.push_back("rename " + from.filename().string() + " " + to.filename().string());
    if (const int error = injected(Operation::Rename)) {
        return error;
    }
    return update::system_update_files().rename(from, to);
}

int FaultyUpdateFiles::write_new(const std::filesystem::path& path, std::span<const uint8_t> bytes,
                                 mode_t mode) {
    calls_.push_back("write " + path.filename().string());
    if (const int error = injected(Operation::WriteNew)) {
        return error;
    }
    return update::system_update_files().write_new(path, bytes, mode);
}

}  // namespace quorvane::test
