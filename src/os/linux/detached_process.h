// Starting a program that outlives this process (the restart into an update): it inherits
// this process's environment and standard streams, no other descriptor, every signal at its
// default, and is never waited for.
#pragma once

#include <string>
#include <vector>

#include "common/error.h"

namespace quorvane::os {

// Starts `program` with `argv` (argv[0] first); the error is the system's.
Status start_detached_process(const std::string& program, const std::vector<std::string>& argv);

// Opens `address` in the desktop's web browser (xdg-open); the helper is reaped when it ends.
Status open_in_browser(const std::string& address);

// This process's arguments as it was started, argv[0] first.
Result<std::vector<std::string>> own_arguments();

}  // namespace quorvane::os
