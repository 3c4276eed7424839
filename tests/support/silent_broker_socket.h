// A socket that listens where the input broker would and takes nobody, as a broker that never
// gets to its socket (stopped, hung): a host's connection waits there unanswered.
#pragma once

#include <filesystem>

#include "common/unique_fd.h"

namespace quorvane::test {

// None when it cannot listen there.
UniqueFd listen_without_taking(const std::filesystem::path& path);

}  // namespace quorvane::test
