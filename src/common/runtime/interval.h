// A periodic tick for loops that must run every so often (pings, status
// refreshes). The first tick comes at once, then one every period; ticks
// missed while the loop was busy are skipped, never delivered in a burst.
#pragma once

#include <chrono>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include "common/error.h"

namespace quorvane {

class Interval {
  public:
    using Clock = std::chrono::steady_clock;

    // `period` must be above zero.
    Interval(const asio::any_io_executor& executor, Clock::duration period);

    // Waits for the next tick and gives the instant it was due. Fails with
    // "task was cancelled" when the task is cancelled meanwhile.
    asio::awaitable<Result<Clock::time_point>> tick();

    // The next tick comes one period from now.
    void reset();

    Clock::duration period() const { return period_; }

  private:
    asio::steady_timer timer_;
    Clock::duration period_;
    Clock::time_point next_;
};

// The tick due after the one due at `due`, given that it was taken at `now`:
// the next point of the schedule strictly after `now`, so ticks that went by
// meanwhile are skipped.
Interval::Clock::time_point next_tick_after(Interval::Clock::time_point due,
                                            Interval::Clock::duration period,
                                            Interval::Clock::time_point now);

}  // namespace quorvane
