/*
 * Names private folders under `root` for one run and returns them as variables for the child,
 * creating only the runtime folder itself.
 */
#include "support/desktop/program_environment.h"

namespace quorvane::test {

std::map<std::string, std::string> private_program_environment(const std::filesystem::path& root,
                                                               const std::string& display) {
    namespace fs = std::filesystem;
    fs::create_directories(root / "runtime");
    // A new folder's mode depends on the umask, so 0700 is set explicitly, also on a folder left
    // from an earlier run.
    fs::permissions(root / "runtime", fs::perms::owner_all);
    return {{"DISPLAY", display},
            {"HOME", (root / "home").string()},
            {"XDG_CONFIG_HOME", (root / "config").string()},
            {"XDG_CACHE_HOME", (root / "cache").string()},
            {"XDG_STATE_HOME", (root / "state").string()},
            {"XDG_RUNTIME_DIR", (root / "runtime").string()},
            {"PULSE_SERVER", ""},
            {"QUORVANE_LOG", ""},
            {"LIBGL_ALWAYS_SOFTWARE", "1"}};
}

}  // namespace quorvane::test
