// The seat's broker with the seat user's second host on another display: how long the seat's own
// host, whose viewer sees the lock screen, waits for the broker while the other host's viewer
// sends nothing (idle, or allowed only to watch: either way no input reaches its host), how many
// of 175 events of the seat's viewer are dropped, and how many lines an hour the other host
// writes into the broker's log once its viewer works (20 moves a second).
//
// Needs root (the broker's runtime folder is root's). Run it offline.
// Usage: bench_seat_broker [rounds] [seconds of work]   (3 rounds, 20 s by default)
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "desktop/input/host_input.h"
#include "os/input_local.h"
#include "support/desktop/run_binary.h"
#include "support/temp_dir.h"
#include "support/xvfb.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using quorvane::proto::InputEvent;

constexpr int kWidth = 640;
constexpr int kHeight = 480;
constexpr int kSeatEvents = 175;
constexpr const char* kTakenLine = "хост подключился к каналу ввода";

InputEvent move(int i) {
    return InputEvent{InputEvent::MouseMove{static_cast<uint16_t>(1000 + (i % 500) * 100), 32768}};
}

size_t taken_lines(const fs::path& root) {
    std::ifstream in(root / "var/log/quorvane/quorvane-broker.log");
    const std::string log(std::istreambuf_iterator<char>(in), {});
    size_t count = 0;
    for (size_t at = log.find(kTakenLine); at != std::string::npos;
         at = log.find(kTakenLine, at + 1)) {
        ++count;
    }
    return count;
}

template <class Done>
bool wait_for(Done done, std::chrono::seconds limit = 60s) {
    const auto until = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() >= until) {
            return false;
        }
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

quorvane::input::InputInjectorOptions host_options(const std::string& socket,
                                                   const std::string& display) {
    quorvane::input::InputInjectorOptions options;
    options.pipe_path = socket;
    options.pipe_server_uid = 0;
    options.open_local = [display] { return quorvane::os::open_xtest_input(display); };
    options.local_display = display;
    options.request_input_permission = [] {};
    return options;
}

}  // namespace

int main(int argc, char** argv) {
    if (::geteuid() != 0) {
        std::fprintf(stderr, "needs root: the broker's runtime folder is root's\n");
        return 1;
    }
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
    const int work_seconds = argc > 2 ? std::atoi(argv[2]) : 20;
    quorvane::test::Xvfb seat_display(kWidth, kHeight);
    quorvane::test::Xvfb second_display(kWidth, kHeight);
    if (!seat_display.ok() || !second_display.ok()) {
        std::fprintf(stderr, "Xvfb did not start\n");
        return 1;
    }
    double longest_wait_ms = 0;
    uint64_t dropped = 0;
    double lines_per_hour = 0;
    for (int round = 0; round < rounds; ++round) {
        quorvane::test::PassableMachineRoot root;
        quorvane::test::QuorvaneChild broker(
            {"broker", "--session-kind", "user", "--session-user", "0", "--session-group", "0"},
            {{"DISPLAY", seat_display.display()},
             {"QUORVANE_TEST_MACHINE_ROOT", root.path.string()},
             {"QUORVANE_LOG", ""}});
        const std::string socket = (root.path / "run/quorvane/input.sock").string();
        if (!wait_for([&] { return fs::exists(socket); })) {
            std::fprintf(stderr, "the broker did not start\n");
            return 1;
        }
        // The second display's host: its session starts and its viewer sends nothing.
        quorvane::input::HostInputOptions other_options;
        other_options.injector = host_options(socket, second_display.display());
        quorvane::input::HostInput other(std::move(other_options));
        if (!wait_for([&] { return other.connect_input_pipe_now().get(); })) {
            std::fprintf(stderr, "the second host's session did not settle\n");
            return 1;
        }
        std::this_thread::sleep_for(500ms);  // idle

        // The seat's host, whose viewer sees the lock screen.
        quorvane::input::InputInjector seat(host_options(socket, seat_display.display()));
        seat.set_target({0, 0, kWidth, kHeight});
        const auto asked = Clock::now();
        seat.set_screen(quorvane::input::InputScreen::BrokerScreen);
        if (!wait_for([&] { return seat.connect_input_pipe(); }, 20s)) {
            std::printf("round %d: the seat's host was not served within 20 s\n", round);
            longest_wait_ms = 20000;
        } else {
            longest_wait_ms =
                std::max(longest_wait_ms,
                         std::chrono::duration<double, std::milli>(Clock::now() - asked).count());
        }
        // 175 events over 20 s, as the viewer at the lock screen sends them, shortened to 1.75 s.
        for (int i = 0; i < kSeatEvents; ++i) {
            seat.inject_input(move(i));
            std::this_thread::sleep_for(10ms);
        }
        dropped += seat.dropped_for_other_display();

        // The second host's viewer works.
        const size_t before = taken_lines(root.path);
        const auto until = Clock::now() + std::chrono::seconds(work_seconds);
        for (int i = 0; Clock::now() < until; ++i) {
            other.track_viewer_input(
                1, quorvane::input::InputAim{quorvane::os::TargetRect{0, 0, kWidth, kHeight}},
                move(i));
            std::this_thread::sleep_for(50ms);
        }
        other.wait_carried();
        const size_t added = taken_lines(root.path) - before;
        lines_per_hour = std::max(lines_per_hour, added * 3600.0 / work_seconds);
    }
    std::printf("seat_host_wait_longest: %.1f ms\n", longest_wait_ms);
    std::printf("seat_events_dropped: %llu of %d\n", static_cast<unsigned long long>(dropped),
                kSeatEvents * rounds);
    std::printf("other_host_broker_lines_per_hour: %.0f lines\n", lines_per_hour);
    return 0;
}
