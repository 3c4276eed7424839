// An account of things others can cause at will (strangers at a socket, input a broker was
// given and could not carry out): written at the default level so that an administrator sees
// them, but as a count, at most one line per interval, so that a flood cannot fill the log.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace quorvane {

inline constexpr std::chrono::seconds kCountedLogInterval{60};

class CountedLog {
  public:
    using Clock = std::chrono::steady_clock;

    // Lines read "<text>: <count>" under `target`.
    CountedLog(const char* target, std::string text, Clock::duration interval = kCountedLogInterval)
        : target_(target), text_(std::move(text)), interval_(interval) {}

    // `total`: the things counted so far. Writes one line with the new ones when there are
    // any and the last line is at least an interval old (the first one at once).
    void update(uint64_t total, Clock::time_point now);

  private:
    const char* target_;
    std::string text_;
    Clock::duration interval_;
    uint64_t reported_ = 0;
    std::optional<Clock::time_point> last_line_;
};

}  // namespace quorvane
