// Where the capture and encoder code sends its log lines. The process installs
// a function that forwards to its logger; tests collect the lines.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace quorvane::capture {

enum class LogLevel { Error, Warn, Info, Debug };

using CaptureLog =
    std::function<void(LogLevel level, std::string_view target, const std::string& text)>;

inline void log_line(const CaptureLog& log, LogLevel level, std::string_view target,
                     const std::string& text) {
    if (log) {
        log(level, target, text);
    }
}

}  // namespace quorvane::capture
