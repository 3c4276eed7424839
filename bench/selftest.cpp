// The self-test on a private 1920x1080 X display whose picture changes all the time: how many
// frames a second reach the viewer window, how old they are when shown, and how much
// processor time the whole program spends per frame.
//
// Usage: bench_selftest [seconds] [--log]   (10 s by default; --log copies the program's log
// to standard error)
//
// The delay is also split into the stages of the road, per frame on average and at the 99th
// percentile, from the program's latency trace.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/desktop/run_binary.h"
#include "support/desktop/viewer_statistics.h"
#include "support/temp_dir.h"
#include "support/x11/screen_animator.h"
#include "support/xvfb.h"

namespace {

constexpr size_t kMarks = 9;  // the stages the program marks, in road order
struct TracedFrame {
    uint64_t capture_us = 0;
    std::array<uint64_t, kMarks> at{};
};

std::vector<TracedFrame> read_trace(const std::string& path) {
    std::vector<TracedFrame> frames;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        TracedFrame frame;
        fields >> frame.capture_us;
        for (uint64_t& at : frame.at) {
            fields >> at;
        }
        if (fields &&
            std::all_of(frame.at.begin(), frame.at.end(), [](uint64_t at) { return at != 0; })) {
            frames.push_back(frame);
        }
    }
    return frames;
}

double percentile(std::vector<double> values, double share) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const size_t index = std::min(values.size() - 1, static_cast<size_t>(share * values.size()));
    return values[index];
}

// Average and 99th percentile of each stage, over the frames drawn after the first second.
void print_split(const std::vector<TracedFrame>& traced) {
    if (traced.empty()) {
        std::printf("latency split: no frame was traced through every stage\n");
        return;
    }
    const uint64_t settled = traced.front().capture_us + 1'000'000;
    const std::array<const char*, kMarks + 1> names{
        "capture",           "wait_for_encoder", "conversion", "encoding", "sending",
        "network_and_queue", "viewer_queue",     "decoding",   "drawing",  "total"};
    std::array<std::vector<double>, kMarks + 1> spans;
    for (const TracedFrame& frame : traced) {
        if (frame.capture_us < settled) {
            continue;
        }
        uint64_t previous = frame.capture_us;
        for (size_t stage = 0; stage < kMarks; ++stage) {
            const uint64_t at = std::max(frame.at[stage], previous);
            spans[stage].push_back(static_cast<double>(at - previous) / 1000.0);
            previous = at;
        }
        spans[kMarks].push_back(static_cast<double>(previous - frame.capture_us) / 1000.0);
    }
    std::printf("latency split over %zu frames (ms, average / 99th percentile):\n",
                spans[0].size());
    for (size_t stage = 0; stage <= kMarks; ++stage) {
        double sum = 0;
        for (double value : spans[stage]) {
            sum += value;
        }
        const double average = spans[stage].empty() ? 0 : sum / spans[stage].size();
        std::printf("  %-18s %6.2f / %6.2f\n", names[stage], average,
                    percentile(spans[stage], 0.99));
    }
}

}  // namespace

int main(int argc, char** argv) {
    using namespace quorvane::test;
    const std::string seconds = argc > 1 ? argv[1] : "10";
    const bool show_log = argc > 2 && std::string(argv[2]) == "--log";

    Xvfb xvfb(1920, 1080);
    if (!xvfb.ok()) {
        std::fprintf(stderr, "Xvfb did not start\n");
        return 1;
    }
    ScreenAnimator animator(xvfb.display());
    if (!animator.ok()) {
        std::fprintf(stderr, "the animator could not open %s\n", xvfb.display().c_str());
        return 1;
    }
    TempDir home;
    const std::string trace_path = (home.path() / "latency.trace").string();
    const std::map<std::string, std::string> env{
        {"QUORVANE_LATENCY_TRACE", trace_path},
        {"HOME", (home.path() / "home").string()},
        {"XDG_CONFIG_HOME", (home.path() / "config").string()},
        {"XDG_CACHE_HOME", (home.path() / "cache").string()},
        {"XDG_STATE_HOME", (home.path() / "state").string()},
        {"QUORVANE_LOG", ""},
        {"DISPLAY", xvfb.display()},
        {"LIBGL_ALWAYS_SOFTWARE", "1"},
    };
    const uint64_t pictures_before = animator.pictures();
    const auto started = std::chrono::steady_clock::now();
    const ProgramRun run = run_quorvane({"selftest", "--seconds", seconds}, env);
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const uint64_t pictures = animator.pictures() - pictures_before;
    if (show_log) {
        std::fputs(run.err.c_str(), stderr);
    }
    if (run.exit_code != 0) {
        std::fprintf(stderr, "selftest failed (%d):\n%s", run.exit_code, run.err.c_str());
        return 1;
    }
    const auto lines = viewer_statistics(run.err);
    if (lines.size() < 2) {
        std::fprintf(stderr, "too few statistics lines:\n%s", run.err.c_str());
        return 1;
    }

    // The first second holds the connection and the first keyframe: it is left out of the
    // rates, but its frames count for the processor time.
    double all_frames = 0;
    for (const auto& line : lines) {
        all_frames += line.frames_per_second;
    }
    double frames = 0;
    double delay_sum = 0;
    double delay_max = 0;
    double encode_sum = 0;
    double decode_sum = 0;
    double megabits = 0;
    for (size_t i = 1; i < lines.size(); ++i) {
        const auto& line = lines[i];
        frames += line.frames_per_second;
        delay_sum += line.delay_average_ms * line.frames_per_second;
        delay_max = std::max(delay_max, line.delay_max_ms);
        encode_sum += line.encode_ms * line.frames_per_second;
        decode_sum += line.decode_ms * line.frames_per_second;
        megabits += line.megabits_per_second;
    }
    const double measured = static_cast<double>(lines.size() - 1);
    std::printf("frames_per_second: %.1f fps\n", frames / measured);
    std::printf("delay_avg: %.1f ms\n", frames > 0 ? delay_sum / frames : 0.0);
    std::printf("delay_max: %.1f ms\n", delay_max);
    std::printf("cpu_per_frame: %.2f ms\n",
                all_frames > 0 ? run.cpu_seconds * 1000 / all_frames : 0.0);
    // The two parts of that figure apart: in a short run the start-up (window, encoder,
    // connection) weighs as much as the frames, and a change in either moves it.
    std::printf("cpu_total: %.2f s\n", run.cpu_seconds);
    std::printf("frames_total: %.0f frames\n", all_frames);
    std::printf("encode_avg: %.2f ms\n", frames > 0 ? encode_sum / frames : 0.0);
    std::printf("decode_avg: %.2f ms\n", frames > 0 ? decode_sum / frames : 0.0);
    std::printf("bitrate: %.1f Mbit/s\n", megabits / measured);
    std::printf("screen_changes_per_second: %.1f fps\n", static_cast<double>(pictures) / elapsed);
    print_split(read_trace(trace_path));
    return 0;
}
