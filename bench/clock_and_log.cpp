// The per-frame helpers: the monotonic clock and a log call whose level is off.
#include <chrono>
#include <cstdio>

#include "common/clock.h"
#include "common/log.h"

namespace {

template <class Body>
double nanoseconds_per_call(int calls, Body body) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; ++i) {
        body(i);
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    return std::chrono::duration<double, std::nano>(elapsed).count() / calls;
}

}  // namespace

int main() {
    constexpr int kCalls = 10'000'000;
    volatile uint64_t sink = 0;
    const double clock_ns =
        nanoseconds_per_call(kCalls, [&](int) { sink = sink + quorvane::now_micros(); });
    // No logger is installed, so every level is off: the call is one comparison.
    const double log_off_ns = nanoseconds_per_call(kCalls, [](int i) {
        quorvane::log_debug("quorvane::bench", "кадр {} {}", i, "не пишется");
    });
    std::printf("now_micros: %.1f ns\n", clock_ns);
    std::printf("log_debug with the level off: %.2f ns\n", log_off_ns);
    return 0;
}
