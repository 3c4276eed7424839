// Putting a new service executable in place without ever leaving a half-written file under
// the service's name, and putting the former one back when the new one does not start.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>

#include "common/error.h"

namespace quorvane::service {

// The file operations of the swap, replaceable in tests to inject faults. Each gives 0 or
// an errno value.
struct SwapFiles {
    std::function<int(const std::filesystem::path& from, const std::filesystem::path& to)> rename;
    std::function<int(const std::filesystem::path& path)> remove;
    // Copies `source` to a new file `target` (O_EXCL|O_NOFOLLOW), mode 0755, flushed.
    std::function<Status(const std::filesystem::path& source, const std::filesystem::path& target)>
        copy_new;
    std::function<void(std::chrono::milliseconds)> sleep;
};
SwapFiles system_swap_files();

// "<folder>/<stem>.<n>.new" and "<folder>/<stem>.previous" beside the target.
std::filesystem::path previous_executable_path(const std::filesystem::path& target);

// Copies `source` beside `target`, moves the target aside as the former executable (retrying
// for up to 5 s while it is busy) and renames the copy into place; undoes what it did on any
// failure.
Status replace_service_executable(const std::filesystem::path& source,
                                  const std::filesystem::path& target,
                                  const SwapFiles& files = system_swap_files());

// Puts the former executable back over `target`; nothing to do when there is none.
Status restore_previous_service_exe(const std::filesystem::path& target,
                                    const SwapFiles& files = system_swap_files());

}  // namespace quorvane::service
