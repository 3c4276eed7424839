/*
 * A token bucket refilled lazily from elapsed time inside admit(), with no timer.
 */
#include "common/rate_limiter.h"

#include <algorithm>
#include <utility>

namespace quorvane {

// Both minimums matter: a zero refill would divide by zero.
RateLimiter::RateLimiter(uint32_t burst, std::chrono::nanoseconds refill,
                         const MonotonicClock& clock)
    : burst_(std::max<uint32_t>(burst, 1)),
      refill_(std::max(refill, std::chrono::nanoseconds(1))),
      clock_(clock),
      tokens_(burst_),
      refilled_at_(clock.now()) {}

std::optional<uint64_t> RateLimiter::admit() {
    const MonotonicInstant now = clock_.now();
    std::lock_guard lock(mutex_);
    if (now > refilled_at_) {
        const auto earned = static_cast<uint64_t>((now - refilled_at_) / refill_);
        // Comparing before the narrowing cast keeps a long idle time from overflowing the count.
        if (earned >= burst_ - tokens_) {
            tokens_ = burst_;
            refilled_at_ = now;
        } else {
            tokens_ += static_cast<uint32_t>(earned);
            // Only whole periods are consumed: after 25 s at 10 s each, two tokens are added and 5
            // s carry over.
            refilled_at_ += refill_ * static_cast<int64_t>(earned);
        }
    }
    if (tokens_ == 0) {
        ++held_back_;
        return std::nullopt;
    }
    --tokens_;
    return std::exchange(held_back_, 0);
}

}  // namespace quorvane
