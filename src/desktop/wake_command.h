// The `wake` command: wakes a saved computer with its stored wake settings and prints what
// the wake client says.
#pragma once

#include <string>

#include <asio/awaitable.hpp>

#include "common/error.h"
#include "desktop/command_line.h"

namespace quorvane::dispatch {

// Wakes the computer named by the second argument (as typed) on the ID server `server`;
// the wake file is only read.
asio::awaitable<Status> wake_command(command_line::Arguments args, std::string server);

}  // namespace quorvane::dispatch
