// The self-test on a private 1920x1080 X display whose picture changes all the time: how many
// frames a second reach the viewer window, how old they are when shown, and how much
// processor time the whole program spends per frame.
//
// Usage: bench_selftest [seconds] [--log]   (10 s by default; --log copies the program's log
// to standard error)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>

#include "support/desktop/run_binary.h"
#include "support/desktop/viewer_statistics.h"
#include "support/temp_dir.h"
#include "support/x11/screen_animator.h"
#include "support/xvfb.h"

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
    const std::map<std::string, std::string> env{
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
    std::printf("encode_avg: %.2f ms\n", frames > 0 ? encode_sum / frames : 0.0);
    std::printf("decode_avg: %.2f ms\n", frames > 0 ? decode_sum / frames : 0.0);
    std::printf("bitrate: %.1f Mbit/s\n", megabits / measured);
    std::printf("screen_changes_per_second: %.1f fps\n", static_cast<double>(pictures) / elapsed);
    return 0;
}
