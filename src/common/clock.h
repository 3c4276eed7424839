// One monotonic time base in microseconds for the whole process, so that time
// stamps taken on different threads can be subtracted from each other.
#pragma once

#include <time.h>

#include <cstdint>

namespace quorvane {

inline std::uint64_t now_micros() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000u +
           static_cast<std::uint64_t>(now.tv_nsec) / 1'000u;
}

}  // namespace quorvane
