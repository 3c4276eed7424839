// The broker's account of the peers it refused (another user's processes that tried its
// socket): written at the default level so that an administrator sees them, but as a count,
// at most one line per interval, so that a flood of strangers cannot fill root's log.
#pragma once

#include <chrono>
#include <optional>

namespace quorvane::broker {

inline constexpr std::chrono::seconds kRefusalLogInterval{60};

class RefusalLog {
  public:
    using Clock = std::chrono::steady_clock;

    explicit RefusalLog(Clock::duration interval = kRefusalLogInterval) : interval_(interval) {}

    // `total`: the refusals counted so far. Writes one line with the new ones when there are
    // any and the last line is at least an interval old (the first one at once).
    void update(int total, Clock::time_point now);

  private:
    Clock::duration interval_;
    int reported_ = 0;
    std::optional<Clock::time_point> last_line_;
};

}  // namespace quorvane::broker
