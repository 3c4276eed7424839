// The program's log sink: keeps only the program's own records, stamps each with the
// seconds since installation and writes it to standard error and, when one is open, to the
// role's log file.
#pragma once

#include <unistd.h>

#include <memory>
#include <mutex>

#include "common/clock.h"
#include "common/log.h"
#include "common/unique_fd.h"

namespace quorvane {

class Logger final : public LogSink {
  public:
    // `file` may be empty (no log file). `start` is taken from `clock` now.
    Logger(UniqueFd file, LogLevel level, const MonotonicClock& clock = system_monotonic_clock(),
           int stderr_fd = STDERR_FILENO);

    bool log_enabled(LogLevel level, std::string_view target) const override;
    void log_write(LogLevel level, std::string_view target, std::string_view message) override;
    void log_flush() override {}

    LogLevel level() const { return level_; }
    bool has_file() const { return static_cast<bool>(file_); }

  private:
    std::mutex file_mutex_;
    UniqueFd file_;
    LogLevel level_;
    const MonotonicClock& clock_;
    MonotonicInstant start_;
    int stderr_fd_;
};

// Installs `logger` as the process-wide sink with its level as the maximum level; a second
// installation leaves the first in place and returns false.
bool install_logger(std::unique_ptr<Logger> logger);

}  // namespace quorvane
