// The process's time bases: one monotonic clock that every thread shares (frame stamps,
// intervals, log stamps), a boot-time clock that keeps counting through suspend, and an
// interface that lets tests drive time by hand.
#pragma once

#include <chrono>
#include <cstdint>

namespace quorvane {

// An instant of the monotonic clock (CLOCK_MONOTONIC on Linux).
using MonotonicInstant = std::chrono::steady_clock::time_point;

// Microseconds of the monotonic clock; arbitrary origin, never decreasing, the same for all
// threads of the process. Never fails.
uint64_t now_micros();

// Microseconds of CLOCK_BOOTTIME: like now_micros but it also counts the time the machine
// was suspended, which is what sleep detection needs.
uint64_t boottime_micros();

// counter × 1 000 000 ÷ frequency with a 128-bit intermediate product, truncated to 64 bits;
// a frequency of 0 counts as 1.
uint64_t ticks_to_micros(uint64_t counter, uint64_t frequency);

// The monotonic instant in microseconds on the now_micros time base.
uint64_t micros_of(MonotonicInstant instant);

// A source of monotonic time; code that measures intervals takes one so tests can drive it.
class MonotonicClock {
  public:
    virtual ~MonotonicClock() = default;
    virtual MonotonicInstant now() const = 0;
    uint64_t now_micros() const { return micros_of(now()); }
};

// The real monotonic clock.
const MonotonicClock& system_monotonic_clock();

}  // namespace quorvane
