#include "common/logger.h"

#include <errno.h>

namespace quorvane {
namespace {

// Writes all of `bytes`; a failure drops the rest of this line only.
void write_whole(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        if (written == 0) {
            return;
        }
        bytes.remove_prefix(static_cast<size_t>(written));
    }
}

}  // namespace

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
    if (!log_enabled(level, target)) {
        return;
    }
    const auto since_start =
        std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.now() - start_);
    const std::string line = format_log_line(level, since_start, message);
    write_whole(stderr_fd_, line);
    if (file_) {
        std::lock_guard lock(file_mutex_);
        write_whole(file_.get(), line);
    }
}

bool install_logger(std::unique_ptr<Logger> logger) {
    const LogLevel level = logger->level();
    return install_log_sink(std::move(logger), level);
}

}  // namespace quorvane
