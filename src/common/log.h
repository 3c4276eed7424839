// The process-wide log facade. Every library logs through log_error/log_warn/log_info/
// log_debug/log_trace with a target (its module path, "quorvane::config",
// "quorvane_net::tunnel") and an fmt format string. One sink, installed once per process,
// receives the records; a record above the process-wide maximum level costs one comparison.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/core.h>

namespace quorvane {

// Most severe first; a maximum level admits every record at or below its number.
enum class LogLevel : unsigned {
    Error = 1,
    Warn = 2,
    Info = 3,
    Debug = 4,
    Trace = 5,
};

// Where records go: an enabled test, a write and a flush.
class LogSink {
  public:
    virtual ~LogSink() = default;
    virtual bool log_enabled(LogLevel level, std::string_view target) const = 0;
    virtual void log_write(LogLevel level, std::string_view target, std::string_view message) = 0;
    virtual void log_flush() = 0;
};

// Registers the process-wide sink and sets the maximum level. Only the first call in a
// process takes effect: a later sink is dropped and false comes back. The sink lives until
// the process ends.
bool install_log_sink(std::unique_ptr<LogSink> sink, LogLevel max_level);

// The level `QUORVANE_LOG` selects: exactly "warn" gives Warn, exactly "debug" gives Debug,
// anything else (absent included) gives Info.
LogLevel log_level_from_env_value(const char* value);
LogLevel log_level_from_env();

// The program keeps only its own records: the level is within `max_level` and the target
// begins with "quorvane".
bool log_target_admitted(LogLevel level, LogLevel max_level, std::string_view target);

// One log line: "[", the seconds since start right-aligned in 8 characters with three
// decimals, "] ", the level label with ": " (none for information), the message, "\n".
std::string format_log_line(LogLevel level, std::chrono::nanoseconds since_start,
                            std::string_view message);

namespace detail {
// 0 while no sink is installed: nothing is logged.
inline std::atomic<unsigned> log_max_level{0};

inline bool log_level_on(LogLevel level) {
    return static_cast<unsigned>(level) <= log_max_level.load(std::memory_order_relaxed);
}
void log_record(LogLevel level, std::string_view target, fmt::string_view format,
                fmt::format_args args);
}  // namespace detail

template <class... Args>
void log_at(LogLevel level, std::string_view target, fmt::format_string<Args...> format,
            Args&&... args) {
    if (detail::log_level_on(level)) {
        detail::log_record(level, target, format, fmt::make_format_args(args...));
    }
}

template <class... Args>
void log_error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    log_at(LogLevel::Error, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void log_warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    log_at(LogLevel::Warn, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void log_info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    log_at(LogLevel::Info, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void log_debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    log_at(LogLevel::Debug, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void log_trace(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    log_at(LogLevel::Trace, target, format, std::forward<Args>(args)...);
}

}  // namespace quorvane
