// A real host without the input service and a real viewer, the viewer's pointer moved every 10 ms
// and the host's screen animated all the time: how long the viewer's picture and the host's
// pointer stand still around a Ctrl+Alt+Del (typed as Ctrl+Alt+End in the viewer's window) that
// locks the host's logind session (a fake on a private bus), beside the same time without one.
// Twice: with a screen locker that never confirms the lock (the host waits its full 1.5 s) and
// with one that confirms it at once.
//
// Run it offline. Usage: bench_ctrl_alt_del [rounds] [program]   (3 rounds, the build's program)
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/desktop/host_and_viewer.h"
#include "support/systemd/fake_logind.h"
#include "support/systemd/private_bus.h"
#include "support/temp_dir.h"
#include "support/x11/change_watch.h"
#include "support/x11/screen_animator.h"
#include "support/x11/x_user_input.h"
#include "support/x11/x_window_shot.h"
#include "support/xvfb.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using quorvane::test::occurrences;

constexpr int kWidth = 1280;
constexpr int kHeight = 720;
// What the viewer logs when the host tells it the lock was not confirmed.
constexpr const char* kAnswer = "хост: Ctrl+Alt+Del: блокировка сеанса запрошена";
// Each measured stretch, long enough for the host's whole wait and its answer.
constexpr auto kStretch = 2500ms;

double worst(const std::vector<double>& values) {
    return values.empty() ? 0.0 : *std::max_element(values.begin(), values.end());
}

struct Figures {
    std::vector<double> picture_ms;
    std::vector<double> pointer_ms;
};

void print(const char* what, const Figures& figures) {
    std::printf("%s: longest still picture %.0f ms, longest still host pointer %.0f ms\n", what,
                worst(figures.picture_ms), worst(figures.pointer_ms));
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
    const std::string program = argc > 2 ? argv[2] : QUORVANE_BINARY;
    quorvane::test::Xvfb host_display(kWidth, kHeight);
    quorvane::test::Xvfb viewer_display(kWidth, kHeight);
    if (!host_display.ok() || !viewer_display.ok()) {
        std::printf("ctrl+alt+del: Xvfb did not start\n");
        return 1;
    }
    quorvane::test::ScreenAnimator animator(host_display.display());
    quorvane::test::PrivateBus bus;
    if (!bus.ok()) {
        std::printf("ctrl+alt+del: no private bus\n");
        return 1;
    }
    quorvane::test::TempDir home;
    quorvane::test::TempDir root;
    // No input service: the host locks its own session, which logind (the fake) names for it.
    auto both = quorvane::test::start_host_and_viewer(
        program, home.path(), host_display.display(), viewer_display.display(), 1,
        {{"DBUS_SYSTEM_BUS_ADDRESS", bus.address()},
         {"QUORVANE_TEST_MACHINE_ROOT", root.path().string()}});
    if (!both) {
        std::printf("ctrl+alt+del: %s\n", both.error().full().c_str());
        return 1;
    }
    quorvane::test::XWindowShot shot(viewer_display.display());
    if (!shot.wait_for_window("", 60000)) {
        std::printf("ctrl+alt+del: no viewer window\n");
        return 1;
    }
    std::this_thread::sleep_for(2s);  // the window's final size
    const auto [width, height] = shot.size();
    const auto [left, top] = shot.to_root(0, 0);
    auto picture = quorvane::test::ChangeWatch::picture(viewer_display.display(), shot.window(),
                                                        width, height);
    auto pointer = quorvane::test::ChangeWatch::pointer(host_display.display());
    // As the user gives it: the viewer ignores keys injected through XTest's own keyboard.
    auto input = quorvane::test::XUserInput::open(viewer_display.display());
    if (!input) {
        std::printf("ctrl+alt+del: no keyboard on the viewer's display\n");
        return 1;
    }
    // The user keeps moving the mouse over the viewer's window; keys and moves go through the
    // same connection, one at a time.
    std::mutex injecting;
    std::atomic<bool> moving{true};
    std::thread mover([&] {
        for (int i = 0; moving; ++i) {
            {
                std::lock_guard lock(injecting);
                input->move(static_cast<int16_t>(left + width / 4 + (i * 97) % (width / 2)),
                            static_cast<int16_t>(top + height / 4 + (i * 61) % (height / 2)));
            }
            std::this_thread::sleep_for(10ms);
        }
    });
    // Key by key, with moves between them as a hand on the mouse would make.
    const auto type_ctrl_alt_end = [&] {
        using namespace quorvane::test::keycode;
        const std::pair<uint8_t, bool> keys[] = {{kControl, true}, {kAlt, true},
                                                 {kEnd, true},     {kEnd, false},
                                                 {kAlt, false},    {kControl, false}};
        for (const auto& [code, down] : keys) {
            std::lock_guard lock(injecting);
            input->key(code, down);
        }
    };

    int status = 0;
    std::optional<quorvane::test::FakeLogind> logind;
    for (const bool confirmed : {false, true}) {
        quorvane::test::FakeSession own{"7", "user", host_display.display(), ::getuid(),
                                        static_cast<uint32_t>(both->host->pid())};
        own.locker = confirmed;
        logind.reset();
        logind.emplace(bus.address(), std::vector<quorvane::test::FakeSession>{own});
        Figures without;
        Figures with;
        std::vector<double> answers_ms;
        for (int round = 1; round <= rounds; ++round) {
            std::this_thread::sleep_for(500ms);
            const auto quiet_from = Clock::now();
            std::this_thread::sleep_for(kStretch);
            const auto quiet_to = Clock::now();
            without.picture_ms.push_back(picture->longest_still_ms(quiet_from, quiet_to));
            without.pointer_ms.push_back(pointer->longest_still_ms(quiet_from, quiet_to));

            const size_t answers = occurrences(both->viewer->err(), kAnswer);
            const auto from = Clock::now();
            type_ctrl_alt_end();
            std::optional<double> answered_ms;
            while (Clock::now() - from < kStretch) {
                if (!confirmed && !answered_ms &&
                    occurrences(both->viewer->err(), kAnswer) > answers) {
                    answered_ms =
                        std::chrono::duration<double, std::milli>(Clock::now() - from).count();
                }
                std::this_thread::sleep_for(5ms);
            }
            const auto to = Clock::now();
            with.picture_ms.push_back(picture->longest_still_ms(from, to));
            with.pointer_ms.push_back(pointer->longest_still_ms(from, to));
            if (answered_ms) {
                answers_ms.push_back(*answered_ms);
            }
            std::printf(
                "lock %s, round %d: without Ctrl+Alt+Del still %.0f / %.0f ms, with %.0f / %.0f "
                "ms (picture / host pointer)%s\n",
                confirmed ? "confirmed at once" : "never confirmed", round,
                without.picture_ms.back(), without.pointer_ms.back(), with.picture_ms.back(),
                with.pointer_ms.back(),
                answered_ms
                    ? (", answer after " + std::to_string(int(*answered_ms)) + " ms").c_str()
                    : "");
        }
        const auto calls = logind->calls();
        const auto locks = std::count(calls.begin(), calls.end(), "Lock 7");
        std::printf("lock %s: %ld locks asked of logind in %d rounds\n",
                    confirmed ? "confirmed at once" : "never confirmed", long(locks), rounds);
        if (locks != rounds) {
            std::fprintf(stderr, "the host:\n%s\nthe viewer:\n%s", both->host->err().c_str(),
                         both->viewer->err().c_str());
            status = 1;
        }
        print(confirmed ? "lock confirmed at once, without Ctrl+Alt+Del"
                        : "lock never confirmed, without Ctrl+Alt+Del",
              without);
        print(confirmed ? "lock confirmed at once, during Ctrl+Alt+Del"
                        : "lock never confirmed, during Ctrl+Alt+Del",
              with);
        if (!confirmed) {
            std::printf("lock never confirmed: answers %zu of %d, the latest after %.0f ms\n",
                        answers_ms.size(), rounds, worst(answers_ms));
        }
    }
    moving = false;
    mover.join();
    return status;
}
