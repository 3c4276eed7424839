// Display numbers of RandR monitors that stay with their monitor while it exists, whatever
// else is added or removed: a viewer that chose monitor 2 gets monitor 2 or a refusal, never
// whichever monitor moved into second place.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <mutex>

namespace quorvane::os {

// What makes a monitor the same monitor: the output it shows (its first), or, for a monitor
// without outputs (`xrandr --setmonitor NAME … none`), its name.
struct MonitorIdentity {
    enum class Kind : uint8_t { Output, Name };
    Kind kind = Kind::Output;
    uint32_t value = 0;  // the output's or the name atom's X id
    friend auto operator<=>(const MonitorIdentity&, const MonitorIdentity&) = default;
};

class MonitorNumbers {
  public:
    // The number given to this monitor when it was first seen; a monitor never seen before
    // takes the next number never given (from 1), so a number of a monitor that went away
    // names no other. Safe from any thread.
    uint32_t number_of(MonitorIdentity monitor);

  private:
    std::mutex mutex_;
    std::map<MonitorIdentity, uint32_t> given_;
};

}  // namespace quorvane::os
