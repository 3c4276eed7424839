// Keeps lines that others can cause at will (a peer that has not logged in, a flood of
// broken packets) from filling the log: a token bucket that lets a burst through, then one
// line per refill period, and counts what it held back so the next line let through can say
// so.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>

#include "common/clock.h"
#include "common/log.h"

namespace quorvane {

class RateLimiter {
  public:
    RateLimiter(uint32_t burst, std::chrono::nanoseconds refill,
                const MonotonicClock& clock = system_monotonic_clock());
    RateLimiter(const RateLimiter&) = delete;
    RateLimiter& operator=(const RateLimiter&) = delete;

    // Nothing: hold this one back. Otherwise let it through; the value is how many were held
    // back since the last one let through.
    std::optional<uint64_t> admit();

  private:
    const uint32_t burst_;
    const std::chrono::nanoseconds refill_;
    const MonotonicClock& clock_;
    std::mutex mutex_;
    uint32_t tokens_;
    MonotonicInstant refilled_at_;
    uint64_t held_back_ = 0;
};

// Logs through `limiter`; a line let through after some were held back is preceded by
// "пропущено похожих строк: {}" at the same level.
template <class... Args>
void log_limited(RateLimiter& limiter, LogLevel level, std::string_view target,
                 fmt::format_string<Args...> format, Args&&... args) {
    if (!detail::log_level_on(level)) {
        return;
    }
    const auto admitted = limiter.admit();
    if (!admitted) {
        return;
    }
    if (*admitted > 0) {
        log_at(level, target, "пропущено похожих строк: {}", *admitted);
    }
    log_at(level, target, format, std::forward<Args>(args)...);
}

}  // namespace quorvane
