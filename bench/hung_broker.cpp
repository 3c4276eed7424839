// A real host with two real viewers, the host's input going through a real broker, and a burst
// of 400 pointer moves made in the first viewer's window: how long each viewer's picture stands
// still around the burst while the broker's X server answers, and while it is stopped (SIGSTOP
// on that Xvfb: the broker waits on it for every event it carries out).
//
// The broker names the host's display (so the host sends it its input) but reaches an X server of
// its own: it runs in mount and network namespaces of its own where the host's display socket is
// that other server's. Its X server can then hang while the host's own display, which the viewers
// see, goes on being drawn on; the host's display is animated all the time.
//
// Needs root (the broker's runtime folder is root's, and the namespaces). Run it offline.
// Usage: bench_hung_broker [rounds] [program]   (3 rounds, the build's program by default)
#include <signal.h>
#include <unistd.h>

#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "os/input_local.h"
#include "support/desktop/program_environment.h"
#include "support/desktop/run_binary.h"
#include "support/temp_dir.h"
#include "support/x11/change_watch.h"
#include "support/x11/screen_animator.h"
#include "support/x11/x_window_shot.h"
#include "support/xvfb.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using quorvane::proto::InputEvent;
using quorvane::test::occurrences;
using quorvane::test::QuorvaneChild;

constexpr int kWidth = 1280;
constexpr int kHeight = 720;
constexpr int kMoves = 400;
constexpr const char* kPassword = "hung-broker7";
constexpr auto kPatience = 60s;

struct Viewer {
    std::unique_ptr<QuorvaneChild> program;
    std::unique_ptr<quorvane::test::XWindowShot> shot;
    std::unique_ptr<quorvane::test::ChangeWatch> watch;
    quorvane::os::TargetRect window;
};

bool start_viewer(Viewer& viewer, const std::string& program, const std::string& display,
                  const std::filesystem::path& home, const std::string& port) {
    viewer.program = std::make_unique<QuorvaneChild>(
        program, std::vector<std::string>{"connect", "127.0.0.1:" + port, "--password", kPassword},
        quorvane::test::private_program_environment(home, display));
    if (!viewer.program->wait_for_err("подключено к ", kPatience)) {
        std::fprintf(stderr, "the viewer did not connect:\n%s", viewer.program->err().c_str());
        return false;
    }
    viewer.shot = std::make_unique<quorvane::test::XWindowShot>(display);
    if (!viewer.shot->wait_for_window("", 60000)) {
        std::fprintf(stderr, "no viewer window on %s\n", display.c_str());
        return false;
    }
    std::this_thread::sleep_for(2s);  // the first pictures, the window's final size
    const auto [width, height] = viewer.shot->size();
    const auto [left, top] = viewer.shot->to_root(0, 0);
    viewer.window = {left, top, left + width, top + height};
    viewer.watch =
        quorvane::test::ChangeWatch::picture(display, viewer.shot->window(), width, height);
    return true;
}

// 400 moves over the middle of the window, as fast as the X server takes them.
void burst(quorvane::os::LocalInput& input, const quorvane::os::TargetRect& window, int round) {
    for (int i = 0; i < kMoves; ++i) {
        const auto x = static_cast<uint16_t>(16384 + ((i * 97 + round * 13) % 32768));
        const auto y = static_cast<uint16_t>(16384 + ((i * 61) % 32768));
        (void)input.inject(InputEvent{InputEvent::MouseMove{x, y}}, window);
    }
}

std::pair<int, int> pointer_of(const std::string& display) {
    xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    auto* reply = xcb_query_pointer_reply(c, xcb_query_pointer(c, root), nullptr);
    std::pair<int, int> at{-1, -1};
    if (reply != nullptr) {
        at = {reply->root_x, reply->root_y};
        free(reply);
    }
    xcb_disconnect(c);
    return at;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
    const std::string program = argc > 2 ? argv[2] : QUORVANE_BINARY;
    if (::geteuid() != 0) {
        std::printf("hung broker: needs root\n");
        return 1;
    }
    quorvane::test::Xvfb host_display(kWidth, kHeight);
    quorvane::test::Xvfb brokers_x(kWidth, kHeight);
    quorvane::test::Xvfb first_display(kWidth, kHeight);
    quorvane::test::Xvfb second_display(kWidth, kHeight);
    if (!host_display.ok() || !brokers_x.ok() || !first_display.ok() || !second_display.ok()) {
        std::printf("hung broker: Xvfb did not start\n");
        return 1;
    }
    quorvane::test::ScreenAnimator animator(host_display.display());
    quorvane::test::TempDir root;
    quorvane::test::TempDir home;

    // The broker: the host's display name, the other X server behind it.
    const auto socket_of = [](const std::string& display) {
        return "/tmp/.X11-unix/X" + display.substr(1);
    };
    QuorvaneChild broker(
        "/usr/bin/unshare",
        {"--mount", "--net", "--", "/bin/sh", "-c",
         "mount --bind " + socket_of(brokers_x.display()) + " " +
             socket_of(host_display.display()) +
             " && exec \"$0\" broker --session-kind user --session-user 0 --session-group 0",
         program},
        {{"DISPLAY", host_display.display()},
         {"QUORVANE_TEST_MACHINE_ROOT", root.path().string()},
         {"QUORVANE_LOG", ""}});

    auto host_environment =
        quorvane::test::private_program_environment(home.path() / "host", host_display.display());
    host_environment["QUORVANE_TEST_MACHINE_ROOT"] = root.path().string();
    QuorvaneChild host(program, {"host", "--port", "0", "--password", kPassword}, host_environment);
    const std::string listening = "жду подключений на UDP 0.0.0.0:";
    if (!host.wait_for_err(listening, kPatience)) {
        std::printf("hung broker: the host did not start:\n%s", host.err().c_str());
        return 1;
    }
    const std::string err = host.err();
    const size_t at = err.find(listening) + listening.size();
    const std::string port = err.substr(at, err.find('\n', at) - at);

    Viewer first;
    Viewer second;
    if (!start_viewer(first, program, first_display.display(), home.path() / "first", port) ||
        !start_viewer(second, program, second_display.display(), home.path() / "second", port)) {
        std::fprintf(stderr, "the host (port %s):\n%s", port.c_str(), host.err().c_str());
        return 1;
    }
    auto input = quorvane::os::open_xtest_input(first_display.display());
    if (!input) {
        std::printf("hung broker: %s\n", input.error().full().c_str());
        return 1;
    }

    // The host takes the broker with its first input, and the broker carries it out on its own X
    // server, not on the host's display.
    const auto host_pointer = pointer_of(host_display.display());
    burst(**input, first.window, 0);
    for (auto waited = 0ms; occurrences(host.err(), "ввод идёт через службу") == 0;
         waited += 50ms) {
        if (waited > kPatience) {
            std::printf("hung broker: the host never used the broker:\n%s", host.err().c_str());
            return 1;
        }
        std::this_thread::sleep_for(50ms);
        burst(**input, first.window, 0);
    }
    std::this_thread::sleep_for(500ms);
    std::printf("pointer of the broker's X server after the warm-up: %d,%d\n",
                pointer_of(brokers_x.display()).first, pointer_of(brokers_x.display()).second);
    std::printf("host's display pointer moved by the warm-up: %s\n",
                pointer_of(host_display.display()) == host_pointer ? "no" : "yes");

    struct Figures {
        std::vector<double> first;
        std::vector<double> second;
        std::vector<double> burst_ms;
    };
    Figures answering;
    Figures stopped;
    for (int round = 1; round <= rounds; ++round) {
        for (const bool hang : {false, true}) {
            Figures& figures = hang ? stopped : answering;
            std::this_thread::sleep_for(3s);  // a broker given up is taken again meanwhile
            if (hang) {
                ::kill(brokers_x.pid(), SIGSTOP);
                std::this_thread::sleep_for(100ms);
            }
            const auto from = Clock::now();
            std::this_thread::sleep_for(300ms);
            const auto burst_start = Clock::now();
            burst(**input, first.window, round);
            figures.burst_ms.push_back(
                std::chrono::duration<double, std::milli>(Clock::now() - burst_start).count());
            std::this_thread::sleep_for(2500ms);
            const auto to = Clock::now();
            if (hang) {
                ::kill(brokers_x.pid(), SIGCONT);
            }
            figures.first.push_back(first.watch->longest_still_ms(from, to));
            figures.second.push_back(second.watch->longest_still_ms(from, to));
            std::printf(
                "round %d, broker's X server %s: longest still, first viewer %.0f ms, "
                "second viewer %.0f ms\n",
                round, hang ? "stopped" : "answering", figures.first.back(), figures.second.back());
        }
    }
    const auto worst = [](const std::vector<double>& values) {
        return values.empty() ? 0.0 : *std::max_element(values.begin(), values.end());
    };
    std::printf("longest still, first viewer, broker's X answering: %.0f ms\n",
                worst(answering.first));
    std::printf("longest still, first viewer, broker's X stopped: %.0f ms\n", worst(stopped.first));
    std::printf("longest still, second viewer, broker's X answering: %.0f ms\n",
                worst(answering.second));
    std::printf("longest still, second viewer, broker's X stopped: %.0f ms\n",
                worst(stopped.second));
    std::printf("host gave the broker up: %zu times\n",
                occurrences(host.err(), "посредник ввода не читает ввод"));
    std::printf("host's lines on input dropped for a full queue: %zu\n",
                occurrences(host.err(), "очередь ввода полна"));
    return 0;
}
