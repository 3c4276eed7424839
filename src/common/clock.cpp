/*
 * Reads the system clocks in nanoseconds and scales them to microseconds through one shared
 * conversion. Instants of steady_clock take a separate path through micros_of, which
 * MonotonicClock also uses for its own now_micros.
 */
#include "common/clock.h"

#include <time.h>

namespace quorvane {
namespace {

constexpr uint64_t kNanosPerSecond = 1'000'000'000;

uint64_t clock_nanos(clockid_t clock) {
    timespec now{};
    // A failed read becomes 0, because the callers have no way to report an error.
    if (clock_gettime(clock, &now) != 0) {
        return 0;
    }
    return static_cast<uint64_t>(now.tv_sec) * kNanosPerSecond + static_cast<uint64_t>(now.tv_nsec);
}

class SystemMonotonicClock final : public MonotonicClock {
  public:
    MonotonicInstant now() const override { return std::chrono::steady_clock::now(); }
};

}  // namespace

uint64_t ticks_to_micros(uint64_t counter, uint64_t frequency) {
    if (frequency == 0) {
        frequency = 1;
    }
    // In 64 bits this product would wrap once a nanosecond counter passed about five hours.
    const unsigned __int128 product = static_cast<unsigned __int128>(counter) * 1'000'000u;
    return static_cast<uint64_t>(product / frequency);
}

uint64_t now_micros() {
    return ticks_to_micros(clock_nanos(CLOCK_MONOTONIC), kNanosPerSecond);
}

uint64_t boottime_micros() {
    return ticks_to_micros(clock_nanos(CLOCK_BOOTTIME), kNanosPerSecond);
}

uint64_t micros_of(MonotonicInstant instant) {
    // steady_clock counts CLOCK_MONOTONIC nanoseconds, so this matches now_micros.
    const auto since_origin = instant.time_since_epoch();
    // A negative count cast to unsigned would turn into a huge time, so it is clamped to 0.
    if (since_origin.count() < 0) {
        return 0;
    }
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(since_origin).count());
}

const MonotonicClock& system_monotonic_clock() {
    static const SystemMonotonicClock clock;
    return clock;
}

}  // namespace quorvane
