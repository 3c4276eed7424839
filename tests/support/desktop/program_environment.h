// The environment of one run of the program in a test or bench: folders of its own under
// `root` (home, settings, cache, state, a 0700 runtime folder), the given X display, no sound
// server (sound stays off quietly), the log at its default and software OpenGL.
#pragma once

#include <filesystem>
#include <map>
#include <string>

namespace quorvane::test {

std::map<std::string, std::string> private_program_environment(const std::filesystem::path& root,
                                                               const std::string& display);

}  // namespace quorvane::test
