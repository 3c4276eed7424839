// Minimal process log until the system's logger lands: one line per record on
// standard error and in the role's log file.
#pragma once

#include <string_view>

namespace quorvane::deps {

enum class LogLevel { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// `file` is an open descriptor for appending, or -1; the first call wins.
void install_logger(int file, LogLevel level);
void log(LogLevel level, std::string_view target, std::string_view message);

}  // namespace quorvane::deps
