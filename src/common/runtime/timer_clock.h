// A monotonic clock that tasks and protocol timers can wait on. Production code
// takes the real one; tests pass a clock they move by hand, so a rule of many
// seconds runs in no time and cannot be thrown off by a loaded machine.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <system_error>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "common/clock.h"
#include "common/error.h"

namespace quorvane {

// One timer of a TimerClock. Its handler runs on the executor the timer was
// made for, with no error when the instant came and operation_aborted when the
// wait was cancelled or replaced. Destroying the timer cancels its wait.
class ClockTimer {
  public:
    virtual ~ClockTimer() = default;
    // A new wait in place of any earlier one (which then ends cancelled).
    virtual void wait_until(MonotonicInstant deadline,
                            std::move_only_function<void(std::error_code)> handler) = 0;
    // Safe from any thread.
    virtual void cancel() = 0;
};

class TimerClock : public MonotonicClock {
  public:
    virtual std::unique_ptr<ClockTimer> make_timer(asio::any_io_executor executor) const = 0;
};

// The real monotonic clock with asio's timers.
const TimerClock& system_timer_clock();

// Waits on `clock` until `deadline` (or for `period`). Fails with "task was
// cancelled" when the task is cancelled meanwhile.
asio::awaitable<Status> sleep_until(const TimerClock& clock, MonotonicInstant deadline);
asio::awaitable<Status> sleep_for(const TimerClock& clock, std::chrono::nanoseconds period);

}  // namespace quorvane
