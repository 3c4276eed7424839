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

#include "support/desktop/program_environment.h"
#include "support/desktop/run_binary.h"
#include "support/desktop/viewer_statistics.h"
#include "support/temp_dir.h"
#include "support/x11/screen_animator.h"
#include "support/xvfb.h"

namespace {

using namespace quorvane::test;
using namespace std::chrono_literals;

std::map<std::string, std::string> environment(const TempDir& home, const std::string& who,
                                               const std::string& display) {
    return private_program_environment(home.path() / who, display);
}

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
    const std::string password = "bench-password";
    QuorvaneChild host({"host", "--port", "0", "--password", password},
                       environment(home, "host", host_display.display()));
    const std::string listening = "жду подключений на UDP 0.0.0.0:";
    if (!host.wait_for_err(listening, 30s)) {
        std::fprintf(stderr, "the host did not start:\n%s", host.err().c_str());
        return 1;
    }
    const std::string host_err = host.err();
    const size_t at = host_err.find(listening) + listening.size();
    const std::string port = host_err.substr(at, host_err.find('\n', at) - at);

    QuorvaneChild viewer({"connect", "127.0.0.1:" + port, "--password", password},
                         environment(home, "viewer", viewer_display.display()));
    // The first statistics lines cover the connection and the first keyframe.
    const auto settled_by = std::chrono::steady_clock::now() + 60s;
    while (viewer_statistics(viewer.err()).size() < 2) {
        if (std::chrono::steady_clock::now() > settled_by) {
            std::fprintf(stderr, "the viewer shows no frames:\n%s", viewer.err().c_str());
            return 1;
        }
        std::this_thread::sleep_for(50ms);
    }
    const size_t lines_before = viewer_statistics(viewer.err()).size();
    const double host_before = process_cpu_seconds(host.pid());
    const double viewer_before = process_cpu_seconds(viewer.pid());
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double host_cpu = process_cpu_seconds(host.pid()) - host_before;
    const double viewer_cpu = process_cpu_seconds(viewer.pid()) - viewer_before;
    const auto lines = viewer_statistics(viewer.err());

    double frames = 0;
    double delay_sum = 0;
    for (size_t i = lines_before; i < lines.size(); ++i) {
        frames += lines[i].frames_per_second;
        delay_sum += lines[i].delay_average_ms * lines[i].frames_per_second;
    }
    const double measured = static_cast<double>(lines.size() - lines_before);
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
