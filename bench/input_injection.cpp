// Cost of injecting viewer input through XTest, per event, on a private Xvfb (or on
// $QUORVANE_BENCH_DISPLAY when set): pointer moves, scan-code keys and typed characters.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "os/input_local.h"

namespace {

using quorvane::proto::InputEvent;

// Starts Xvfb on a free display; gives its number text or nothing.
std::string start_xvfb(pid_t* pid) {
    int fds[2];
    if (pipe(fds) != 0) {
        return {};
    }
    *pid = fork();
    if (*pid == 0) {
        // The write end stays open across exec, so Xvfb can report the display it picked through
        // the descriptor number given to -displayfd.
        close(fds[0]);
        std::string fd = std::to_string(fds[1]);
        execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1920x1080x24",
               "-nolisten", "tcp", static_cast<char*>(nullptr));
        // Reached only when exec fails; _exit skips the exit handlers and stdio buffers copied
        // from the parent.
        _exit(127);
    }
    // With the parent's copy closed, a child that dies, or a fork that failed, shows up as end of
    // file instead of a 10 s wait.
    close(fds[1]);
    std::string number;
    pollfd waiter{fds[0], POLLIN, 0};
    char c = 0;
    // Reads byte by byte up to the newline, so "99\n" gives ":99"; the 10 s limit applies to each
    // byte, not to the whole number.
    while (poll(&waiter, 1, 10000) > 0 && read(fds[0], &c, 1) == 1 && c != '\n') {
        number.push_back(c);
    }
    close(fds[0]);
    return number.empty() ? std::string() : ":" + number;
}

template <class Body>
double microseconds_per_event(int events, Body body) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < events; ++i) {
        body(i);
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    return std::chrono::duration<double, std::micro>(elapsed).count() / events;
}

}  // namespace

int main() {
    pid_t xvfb = -1;
    const char* given = std::getenv("QUORVANE_BENCH_DISPLAY");
    // With a given display xvfb stays -1, so the cleanup at the end leaves that server alone.
    std::string display = given != nullptr ? given : start_xvfb(&xvfb);
    if (display.empty()) {
        std::printf("input injection: no X display\n");
        return 1;
    }
    int status = 1;
    {
        // Scoped so that the input object is destroyed while its X server still runs.
        auto input = quorvane::os::open_xtest_input(display);
        if (!input) {
            std::printf("input injection: %s\n", input.error().full().c_str());
        } else {
            quorvane::os::TargetRect monitor{0, 0, 1920, 1080};
            auto inject = [&](const InputEvent& event) { (void)(*input)->inject(event, monitor); };
            constexpr int kEvents = 5000;
            double move = microseconds_per_event(kEvents, [&](int i) {
                // The largest value, 4999 * 13 = 64987, still fits uint16_t, so x grows on every
                // event without wrapping.
                inject(InputEvent::MouseMove{static_cast<uint16_t>(i * 13), 30000});
            });
            double key = microseconds_per_event(kEvents, [&](int i) {
                inject(InputEvent::Key{0x1E, false, i % 2 == 0});
            });
            // A handful of characters that stay mapped: the usual typing case.
            double character = microseconds_per_event(kEvents, [&](int i) {
                // Events go in pairs on one character: i = 0 and 1 use 0x0430, 6 and 7 use 0x0433,
                // and 8 starts again at 0x0430.
                inject(
                    InputEvent::Unicode{static_cast<uint16_t>(0x0430 + (i / 2) % 4), i % 2 == 0});
            });
            std::printf("pointer move: %.1f us\n", move);
            std::printf("scan-code key event: %.1f us\n", key);
            std::printf("typed character event: %.1f us\n", character);
            status = 0;
        }
    }
    if (xvfb > 0) {
        kill(xvfb, SIGTERM);
        waitpid(xvfb, nullptr, 0);
    }
    return status;
}
