// Where the capture and encoder code sends its log lines: the process logger
// unless a caller (a test) passes its own function.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "common/log.h"

namespace quorvane::capture {

using CaptureLog =
    std::function<void(LogLevel level, std::string_view target, const std::string& text)>;

// Forwards to the process-wide logger.
inline const CaptureLog& process_log() {
    static const CaptureLog log = [](LogLevel level, std::string_view target,
                                     const std::string& text) {
        log_at(level, target, "{}", text);
    };
    return log;
}

inline void log_line(const CaptureLog& log, LogLevel level, std::string_view target,
                     const std::string& text) {
    if (log) {
        log(level, target, text);
    }
}

}  // namespace quorvane::capture
