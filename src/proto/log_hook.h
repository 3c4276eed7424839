// Debug lines of the protocol library, written while the process logger is
// not wired in: to stderr, only when QUORVANE_LOG is "debug".
#pragma once

#include <string_view>

namespace quorvane_proto {

void log_debug(std::string_view target, std::string_view text);

}  // namespace quorvane_proto
