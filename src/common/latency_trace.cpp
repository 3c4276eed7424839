/*
 * Records when each frame, keyed by its capture time, first reached each stage. Threads add
 * instants with mark under one mutex; take_marks hands them over and empties the store, and
 * write_trace_file saves them as text. Tracing is switched on by an environment variable, read
 * once at first use.
 */
#include "common/latency_trace.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>

#include "common/clock.h"

namespace quorvane::latency {
namespace {

// A frame nobody finishes (dropped before drawing) must not grow the trace without end.
constexpr size_t kMaxFrames = 100000;

struct Trace {
    std::string path;
    std::atomic<bool> on{false};
    std::mutex mutex;
    std::map<uint64_t, std::array<uint64_t, kStages>> frames;
};

Trace& trace() {
    // Never deleted, so threads still marking while the process exits find it intact.
    static Trace* instance = [] {
        auto* made = new Trace;
        if (const char* path = std::getenv("QUORVANE_LATENCY_TRACE"); path && *path) {
            made->path = path;
            made->on.store(true, std::memory_order_relaxed);
        }
        return made;
    }();
    return *instance;
}

}  // namespace

bool enabled() {
    return trace().on.load(std::memory_order_relaxed);
}

void mark(uint64_t capture_us, Stage stage) {
    Trace& t = trace();
    if (!t.on.load(std::memory_order_relaxed)) {
        return;
    }
    // Taken before the lock, so waiting for the mutex does not count as latency.
    const uint64_t now = now_micros();
    std::lock_guard lock(t.mutex);
    auto found = t.frames.find(capture_us);
    if (found == t.frames.end()) {
        // When full, only new frames are turned away; frames already held still receive their
        // later stages.
        if (t.frames.size() >= kMaxFrames) {
            return;
        }
        found = t.frames.emplace(capture_us, std::array<uint64_t, kStages>{}).first;
    }
    uint64_t& at = found->second[static_cast<size_t>(stage)];
    // Zero means not reached yet, so the first mark of a stage stands and repeats are ignored.
    if (at == 0) {
        at = now;
    }
}

std::vector<FrameMarks> take_marks() {
    Trace& t = trace();
    std::lock_guard lock(t.mutex);
    std::vector<FrameMarks> marks;
    marks.reserve(t.frames.size());
    for (const auto& [capture_us, at] : t.frames) {
        marks.push_back({capture_us, at});
    }
    t.frames.clear();
    return marks;
}

// Replaces the file's earlier content and uses up the marks; a stage never reached is written as
// 0.
void write_trace_file() {
    if (!enabled()) {
        return;
    }
    std::ofstream out(trace().path, std::ios::trunc);
    for (const FrameMarks& frame : take_marks()) {
        out << frame.capture_us;
        for (uint64_t at : frame.at) {
            out << ' ' << at;
        }
        out << '\n';
    }
}

}  // namespace quorvane::latency
