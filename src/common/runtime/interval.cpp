/*
 * Keeps a schedule in `next_`: `tick` sleeps until that instant, then moves it on by whole
 * periods, so a late wake-up does not shift the rhythm; `reset` does.
 */
#include "common/runtime/interval.h"

#include <algorithm>

#include "common/runtime/errors.h"
#include "common/runtime/timeout.h"
#include "common/runtime/yield.h"

namespace quorvane {

// At least one clock unit, since `next_tick_after` divides by the period.
Interval::Interval(const asio::any_io_executor& executor, Clock::duration period)
    : timer_(executor), period_(std::max(period, Clock::duration(1))), next_(Clock::now()) {}

asio::awaitable<Result<Interval::Clock::time_point>> Interval::tick() {
    timer_.expires_at(next_);
    if (!co_await detail::timer_expired(timer_)) {
        co_return fail(task_cancelled());
    }
    const Clock::time_point due = next_;
    next_ = next_tick_after(due, period_, Clock::now());
    co_return due;
}

void Interval::reset() {
    next_ = Clock::now() + period_;
}

Interval::Clock::time_point next_tick_after(Interval::Clock::time_point due,
                                            Interval::Clock::duration period,
                                            Interval::Clock::time_point now) {
    if (now < due) {
        return due + period;
    }
    // Due 0, period 10, now 25: 25 / 10 = 2, plus 1 gives 30.
    return due + period * ((now - due) / period + 1);
}

}  // namespace quorvane
