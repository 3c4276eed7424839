// Records the process's log records so a test can check what was logged. The first call
// installs a capturing sink for the whole test process at the trace level; a process that
// installed another logger first gets nullptr. Children forked afterwards inherit the sink,
// so suites whose tests install the process logger in a child do not use this.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "common/log.h"

namespace quorvane::test {

struct LogRecord {
    LogLevel level;
    std::string target;
    std::string message;
};

class LogCapture final : public LogSink {
  public:
    bool log_enabled(LogLevel, std::string_view) const override { return true; }
    void log_write(LogLevel level, std::string_view target, std::string_view message) override {
        std::lock_guard lock(mutex_);
        records_.push_back({level, std::string(target), std::string(message)});
    }
    void log_flush() override {}

    // The records since the last call, oldest first.
    std::vector<LogRecord> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(records_, {});
    }

  private:
    std::mutex mutex_;
    std::vector<LogRecord> records_;
};

// The process's capture, installed on first use.
inline LogCapture* log_capture() {
    static LogCapture* capture = [] {
        auto owned = std::make_unique<LogCapture>();
        LogCapture* raw = owned.get();
        return install_log_sink(std::move(owned), LogLevel::Trace) ? raw : nullptr;
    }();
    return capture;
}

}  // namespace quorvane::test
