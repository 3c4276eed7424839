/*
 * Combines a build-time switch with the path of the running binary; the path rule is a pure
 * function, and the process-wide answer is computed on first use and kept.
 */
#include "common/test_overrides.h"

#include <unistd.h>

#include <array>
#include <string>

#include "build_settings.h"

namespace quorvane {

bool test_overrides_allowed(bool built_with_overrides, std::string_view executable) {
    // A program whose path cannot be read might be the installed one: it takes nothing.
    return built_with_overrides && !executable.empty() &&
           !executable.starts_with(kInstalledProgramFolder);
}

bool test_overrides_active() {
    static const bool active = [] {
        if (!quorvane::build::kTestOverrides) {
            return false;
        }
        std::array<char, 4096> buffer{};
        // `readlink` writes no terminator, so `length` bounds the string; a failure (-1) becomes
        // an empty path, which the rule refuses.
        const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
        const std::string executable =
            length > 0 ? std::string(buffer.data(), static_cast<size_t>(length)) : std::string();
        return test_overrides_allowed(true, executable);
    }();
    return active;
}

}  // namespace quorvane
