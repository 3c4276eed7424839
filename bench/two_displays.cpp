// A real host and a real viewer, as two programs on two private 1920x1080 X displays, the host's
// picture changing all the time: frames a second shown by the viewer, and the processor time
// each program spends per frame shown.
//
// Usage: bench_two_displays [seconds]   (10 s by default, measured after the first second)
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "support/desktop/host_and_viewer.h"
#include "support/desktop/viewer_statistics.h"
#include "support/temp_dir.h"
#include "support/x11/screen_animator.h"
#include "support/xvfb.h"

namespace {

using namespace quorvane::test;
using namespace std::chrono_literals;

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::stoi(argv[1]) : 10;
    Xvfb host_display(1920, 1080);
    Xvfb viewer_display(1920, 1080);
    if (!host_display.ok() || !viewer_display.ok()) {
        std::fprintf(stderr, "Xvfb did not start\n");
        return 1;
    }
    ScreenAnimator animator(host_display.display());
    if (!animator.ok()) {
        std::fprintf(stderr, "the animator could not open %s\n", host_display.display().c_str());
        return 1;
    }
    TempDir home;
    // The first statistics lines cover the connection and the first keyframe.
    auto started = start_host_and_viewer(QUORVANE_BINARY, home.path(), host_display.display(),
                                         viewer_display.display(), 2);
    if (!started) {
        std::fprintf(stderr, "%s", started.error().full().c_str());
        return 1;
    }
    const auto work = measure_host_and_viewer(*started, std::chrono::seconds(seconds));
    const double host_cpu = work.host_cpu_seconds;
    const double viewer_cpu = work.viewer_cpu_seconds;
    const auto& lines = work.lines;

    double frames = 0;
    double delay_sum = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        frames += lines[i].frames_per_second;
        delay_sum += lines[i].delay_average_ms * lines[i].frames_per_second;
    }
    const double measured = static_cast<double>(lines.size());
    if (frames <= 0 || measured <= 0) {
        std::fprintf(stderr, "no frames were shown while measuring\n");
        return 1;
    }
    double load = 0;
    std::ifstream("/proc/loadavg") >> load;
    // The statistics lines come once a second: the frames shown while measuring are the rate
    // they give times the time measured.
    const double fps = frames / measured;
    const double shown = fps * seconds;
    std::printf("frames_per_second: %.1f fps\n", fps);
    std::printf("delay_avg: %.1f ms\n", delay_sum / frames);
    std::printf("host_cpu_per_frame: %.2f ms\n", host_cpu * 1000 / shown);
    std::printf("viewer_cpu_per_frame: %.2f ms\n", viewer_cpu * 1000 / shown);
    std::printf("load_average: %.2f\n", load);
    return 0;
}
