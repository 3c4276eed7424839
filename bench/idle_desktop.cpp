// What an idle desktop costs: a real host and a real viewer, as two programs on two private
// 1920x1080 X displays, the host's screen a window of text that stands still, where a caret
// blinks (2x18, every 530 ms), where a clock field is redrawn every second, and that scrolls
// by a line every 100 ms. For each, after 10 s to settle: the processor time of host and
// viewer as a share of one core, and the units a second the viewer got.
//
// Usage: bench_idle_desktop [seconds] [program]   (60 s measured by default; the built
// program by default, or another copy of it, e.g. the previous release's, to compare)
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include <fmt/core.h>

#include "support/desktop/host_and_viewer.h"
#include "support/desktop/viewer_statistics.h"
#include "support/temp_dir.h"
#include "support/x11/text_window.h"
#include "support/xvfb.h"

namespace {

using namespace quorvane::test;
using namespace std::chrono_literals;

constexpr auto kSettle = 10s;

// What changes on the screen, drawn on its own thread until stopped.
struct Scene {
    const char* name;
    std::chrono::milliseconds period;  // 0: nothing changes
    std::function<void(TextWindow&, uint32_t n)> draw;
};

const Scene kScenes[] = {
    {"still", 0ms, {}},
    {"caret", 530ms,
     [](TextWindow& text, uint32_t n) {
         text.fill({4, 400, 2, 18}, n % 2 == 0 ? 0x202020 : 0xffffff);
     }},
    {"clock", 1000ms,
     [](TextWindow& text, uint32_t n) {
         text.write({1480, 40, 100, 19},
                    fmt::format("{:02}:{:02}:{:02}", 12 + n / 3600, n / 60 % 60, n % 60));
     }},
    {"scroll", 100ms, [](TextWindow& text, uint32_t n) { text.show_from(n + 1); }},
};

class Changer {
  public:
    Changer(TextWindow& text, const Scene& scene) {
        if (scene.period == 0ms) {
            return;
        }
        thread_ = std::thread([this, &text, &scene] {
            auto next = std::chrono::steady_clock::now();
            for (uint32_t n = 0; !stop_.load(); ++n) {
                std::this_thread::sleep_until(next);
                next += scene.period;
                scene.draw(text, n);
            }
        });
    }
    ~Changer() {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
    }

  private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::stoi(argv[1]) : 60;
    const std::string program = argc > 2 ? argv[2] : QUORVANE_BINARY;
    Xvfb host_display(1920, 1080);
    Xvfb viewer_display(1920, 1080);
    if (!host_display.ok() || !viewer_display.ok()) {
        std::fprintf(stderr, "Xvfb did not start\n");
        return 1;
    }
    TextWindow text(host_display.display(), {100, 20, 1600, 1000});
    if (!text.ok()) {
        std::fprintf(stderr, "the window of text could not be drawn\n");
        return 1;
    }
    TempDir home;
    auto started = start_host_and_viewer(program, home.path(), host_display.display(),
                                         viewer_display.display(), 1);
    if (!started) {
        std::fprintf(stderr, "%s", started.error().full().c_str());
        return 1;
    }
    std::printf("program: %s\n", program.c_str());
    for (const Scene& scene : kScenes) {
        text.show_from(0);
        Changer changer(text, scene);
        std::this_thread::sleep_for(kSettle);
        const auto work = measure_host_and_viewer(*started, std::chrono::seconds(seconds));
        // A statistics line comes for every second in which frames came, with their number.
        double units = 0;
        for (const auto& line : work.lines) {
            units += line.frames_per_second;
        }
        const double host_cpu = work.host_cpu_seconds;
        const double viewer_cpu = work.viewer_cpu_seconds;
        std::printf("%s_host_cpu: %.1f %% of a core\n", scene.name, host_cpu * 100 / seconds);
        std::printf("%s_viewer_cpu: %.1f %% of a core\n", scene.name, viewer_cpu * 100 / seconds);
        std::printf("%s_units: %.2f /s\n", scene.name, units / seconds);
        std::fflush(stdout);
    }
    double load = 0;
    std::FILE* loadavg = std::fopen("/proc/loadavg", "r");
    if (loadavg != nullptr) {
        if (std::fscanf(loadavg, "%lf", &load) != 1) {
            load = 0;
        }
        std::fclose(loadavg);
    }
    std::printf("load_average: %.2f\n", load);
    return 0;
}
