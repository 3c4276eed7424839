/*
 * Holds the single process-wide sink pointer and turns log calls into messages for it. A record
 * that passes the header's level check reaches log_record, which loads the sink, asks whether it
 * wants the record, and only then formats and delivers it. The line layout, level choice and
 * target filter are separate helpers that touch no shared state.
 */
#include "common/log.h"

#include <cstdlib>
#include <cstring>

namespace quorvane {
namespace {

std::atomic<LogSink*> installed_sink{nullptr};

std::string_view label_of(LogLevel level) {
    switch (level) {
        case LogLevel::Error:
            return "ОШИБКА: ";
        case LogLevel::Warn:
            return "внимание: ";
        case LogLevel::Info:
            return "";
        case LogLevel::Debug:
        case LogLevel::Trace:
            return "отладка: ";
    }
    return "";
}

}  // namespace

bool install_log_sink(std::unique_ptr<LogSink> sink, LogLevel max_level) {
    LogSink* expected = nullptr;
    // The swap succeeds only while the pointer is null. On failure the unique_ptr still owns the
    // rejected sink and destroys it on return, and the maximum level stays as it was.
    if (!installed_sink.compare_exchange_strong(expected, sink.get(), std::memory_order_acq_rel)) {
        return false;
    }
    sink.release();  // lives until the process ends
    detail::log_max_level.store(static_cast<unsigned>(max_level), std::memory_order_relaxed);
    return true;
}

LogLevel log_level_from_env_value(const char* value) {
    if (value == nullptr) {
        return LogLevel::Info;
    }
    if (std::strcmp(value, "warn") == 0) {
        return LogLevel::Warn;
    }
    if (std::strcmp(value, "debug") == 0) {
        return LogLevel::Debug;
    }
    return LogLevel::Info;
}

LogLevel log_level_from_env() {
    return log_level_from_env_value(std::getenv("QUORVANE_LOG"));
}

bool log_target_admitted(LogLevel level, LogLevel max_level, std::string_view target) {
    return static_cast<unsigned>(level) <= static_cast<unsigned>(max_level) &&
           target.starts_with("quorvane");
}

std::string format_log_line(LogLevel level, std::chrono::nanoseconds since_start,
                            std::string_view message) {
    if (since_start.count() < 0) {
        since_start = std::chrono::nanoseconds::zero();
    }
    // Whole seconds and the remainder are converted apart: 1500000000 ns gives 1 + 0.5, printed as
    // "[   1.500] ".
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(since_start);
    const double seconds = static_cast<double>(whole.count()) +
                           static_cast<double>((since_start - whole).count()) / 1e9;
    return fmt::format("[{:8.3f}] {}{}\n", seconds, label_of(level), message);
}

namespace detail {

void log_record(LogLevel level, std::string_view target, fmt::string_view format,
                fmt::format_args args) {
    LogSink* sink = installed_sink.load(std::memory_order_acquire);
    // The level is read with relaxed ordering, which promises nothing about the pointer, so null
    // is still checked here.
    if (sink == nullptr || !sink->log_enabled(level, target)) {
        return;
    }
    // A log line never changes the program's flow, not even when formatting fails.
    try {
        const std::string message = fmt::vformat(format, args);
        sink->log_write(level, target, message);
    } catch (...) {
    }
}

}  // namespace detail
}  // namespace quorvane
