// Slowing down password guessing. Once 3 wrong passwords have come in since the last
// successful login, every new attempt waits 1 s, then 2, 4, 8, 16 and at most 32 s; and the
// attempts of all connections are spaced that far apart host-wide, so opening many
// connections at once does not multiply the guessing rate.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

#include "common/clock.h"

namespace quorvane::host {

// The number of wrong passwords from which attempts are slowed down.
inline constexpr uint32_t kSlowedAttemptsFrom = 3;

// None below 3 failed attempts, else 2^min(failed − 3, 5) seconds.
std::chrono::seconds attempt_delay(uint32_t failed_attempts);

class AttemptSpacing {
  public:
    explicit AttemptSpacing(const MonotonicClock& clock) : clock_(clock) {}
    AttemptSpacing(const AttemptSpacing&) = delete;
    AttemptSpacing& operator=(const AttemptSpacing&) = delete;

    // Reserves the next turn for one connection, given the failed-attempt count it read,
    // and gives how long it waits before it reads the password. The turn comes one delay
    // after now or after the turn reserved last, whichever is later; below 3 failures there
    // is no wait and nothing is reserved.
    std::chrono::nanoseconds reserve_attempt(uint32_t failed_attempts);

  private:
    const MonotonicClock& clock_;
    std::mutex mutex_;
    std::optional<MonotonicInstant> last_turn_;
};

}  // namespace quorvane::host
