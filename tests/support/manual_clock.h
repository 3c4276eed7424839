// A monotonic clock that tests move by hand.
#pragma once

#include <atomic>
#include <chrono>

#include "common/clock.h"

namespace quorvane::test {

class ManualClock final : public MonotonicClock {
  public:
    explicit ManualClock(MonotonicInstant start = MonotonicInstant(std::chrono::hours(1)))
        : now_(start.time_since_epoch().count()) {}

    MonotonicInstant now() const override {
        return MonotonicInstant(MonotonicInstant::duration(now_.load()));
    }
    void advance(std::chrono::nanoseconds by) { now_ += by.count(); }
    void set(MonotonicInstant instant) { now_ = instant.time_since_epoch().count(); }

  private:
    std::atomic<MonotonicInstant::rep> now_;
};

}  // namespace quorvane::test
