#include "support/desktop/program_environment.h"

namespace quorvane::test {

std::map<std::string, std::string> private_program_environment(const std::filesystem::path& root,
                                                               const std::string& display) {
    namespace fs = std::filesystem;
    fs::create_directories(root / "runtime");
    fs::permissions(root / "runtime", fs::perms::owner_all);
    return {{"DISPLAY", display},
            {"HOME", (root / "home").string()},
            {"XDG_CONFIG_HOME", (root / "config").string()},
            {"XDG_CACHE_HOME", (root / "cache").string()},
            {"XDG_STATE_HOME", (root / "state").string()},
            {"XDG_RUNTIME_DIR", (root / "runtime").string()},
            {"PULSE_SERVER", ""},
            {"QUORVANE_LOG", ""},
            // The built-in ID servers are addresses that may lie on this machine's network:
            // the run looks for them on this machine, where none answers.
            {"QUORVANE_TEST_ID_SERVERS", "127.0.0.1:9,127.0.0.1:9"},
            {"LIBGL_ALWAYS_SOFTWARE", "1"}};
}

}  // namespace quorvane::test
