#include "desktop/host/attempt_spacing.h"

#include <algorithm>

namespace quorvane::host {

std::chrono::seconds attempt_delay(uint32_t failed_attempts) {
    if (failed_attempts < kSlowedAttemptsFrom) {
        return std::chrono::seconds(0);
    }
    const uint32_t exponent = std::min<uint32_t>(failed_attempts - kSlowedAttemptsFrom, 5);
    return std::chrono::seconds(int64_t{1} << exponent);
}

std::chrono::nanoseconds AttemptSpacing::reserve_attempt(uint32_t failed_attempts) {
    const auto delay = attempt_delay(failed_attempts);
    if (delay == std::chrono::seconds(0)) {
        return std::chrono::nanoseconds(0);
    }
    const MonotonicInstant now = clock_.now();
    std::lock_guard lock(mutex_);
    const MonotonicInstant start = last_turn_ ? std::max(now, *last_turn_) : now;
    last_turn_ = start + delay;
    return *last_turn_ - now;
}

}  // namespace quorvane::host
