/*
 * Writes timestamped lines to standard error and, when a descriptor was given, to a log file. One
 * process-wide sink holds the settings; until it is installed, messages are dropped.
 */
#include "desktop/deps/log.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>

#include <fmt/core.h>

namespace quorvane::deps {
namespace {

struct Sink {
    int file = -1;
    LogLevel level = LogLevel::Info;
    std::chrono::steady_clock::time_point start;
    std::mutex file_mutex;
};

std::atomic<Sink*> g_sink{nullptr};

// A write may take only part of the line, so the loop continues from where it stopped; on an error
// the rest is dropped.
void write_all(int fd, const std::string& line) {
    std::size_t done = 0;
    while (done < line.size()) {
        ssize_t n = ::write(fd, line.data() + done, line.size() - done);
        if (n <= 0) {
            return;
        }
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace

void install_logger(int file, LogLevel level) {
    auto* sink = new Sink;
    sink->file = file;
    sink->level = level;
    sink->start = std::chrono::steady_clock::now();
    Sink* expected = nullptr;
    // The first installation wins and a later call changes nothing. The sink is filled in before
    // it is published and never freed, so log() can use the pointer without a lock.
    if (!g_sink.compare_exchange_strong(expected, sink)) {
        delete sink;
    }
}

void log(LogLevel level, std::string_view target, std::string_view message) {
    Sink* sink = g_sink.load();
    if (sink == nullptr || level > sink->level || !target.starts_with("quorvane")) {
        return;
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - sink->start).count();
    std::string_view label;
    switch (level) {
        case LogLevel::Error:
            label = "ОШИБКА: ";
            break;
        case LogLevel::Warn:
            label = "внимание: ";
            break;
        case LogLevel::Info:
            break;
        case LogLevel::Debug:
        case LogLevel::Trace:
            label = "отладка: ";
            break;
    }
    const std::string line = fmt::format("[{:8.3f}] {}{}\n", seconds, label, message);
    write_all(STDERR_FILENO, line);
    if (sink->file >= 0) {
        // Keeps lines from different threads whole in the file even when one takes several writes;
        // standard error is written outside this lock.
        std::lock_guard lock(sink->file_mutex);
        write_all(sink->file, line);
    }
}

}  // namespace quorvane::deps
