/*
 * Stamps each admitted record with the time since construction and writes the same finished line
 * to standard error and, if open, the log file.
 */
#include "common/logger.h"

#include "common/write_all.h"

namespace quorvane {

Logger::Logger(UniqueFd file, LogLevel level, const MonotonicClock& clock, int stderr_fd)
    : file_(std::move(file)),
      level_(level),
      clock_(clock),
      start_(clock.now()),
      stderr_fd_(stderr_fd) {}

bool Logger::log_enabled(LogLevel level, std::string_view target) const {
    return log_target_admitted(level, level_, target);
}

void Logger::log_write(LogLevel level, std::string_view target, std::string_view message) {
    // The filter is repeated here so that a direct call cannot bypass it.
    if (!log_enabled(level, target)) {
        return;
    }
    const auto since_start =
        std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.now() - start_);
    const std::string line = format_log_line(level, since_start, message);
    // A failed write drops the rest of this line only.
    static_cast<void>(write_all(stderr_fd_, line));
    if (file_) {
        // The lock covers the file only; standard error is written before it is taken.
        std::lock_guard lock(file_mutex_);
        static_cast<void>(write_all(file_.get(), line));
    }
}

bool install_logger(std::unique_ptr<Logger> logger) {
    // Read before the move, which leaves `logger` empty.
    const LogLevel level = logger->level();
    return install_log_sink(std::move(logger), level);
}

}  // namespace quorvane
