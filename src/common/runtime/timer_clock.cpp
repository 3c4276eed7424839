/*
 * Puts asio's steady timer behind the ClockTimer interface and builds cancellable sleeps on any
 * TimerClock. A sleep asks the clock for a fresh timer on the task's executor, ties the task's
 * cancellation slot to that timer and suspends until the timer's handler resumes it. The timer
 * lives in the coroutine frame, so it lasts as long as the wait.
 */
#include "common/runtime/timer_clock.h"

#include <asio/associated_cancellation_slot.hpp>
#include <asio/async_result.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "common/runtime/errors.h"
#include "common/runtime/yield.h"

namespace quorvane {
namespace {

class SteadyClockTimer final : public ClockTimer {
  public:
    explicit SteadyClockTimer(asio::any_io_executor executor) : timer_(std::move(executor)) {}

    void wait_until(MonotonicInstant deadline,
                    std::move_only_function<void(std::error_code)> handler) override {
        // Moving the expiry cancels a wait still pending on this timer, so the earlier handler
        // ends with operation_aborted.
        timer_.expires_at(deadline);
        timer_.async_wait(
            [handler = std::move(handler)](std::error_code error) mutable { handler(error); });
    }
    void cancel() override { timer_.cancel(); }

  private:
    asio::steady_timer timer_;
};

class SystemTimerClock final : public TimerClock {
  public:
    MonotonicInstant now() const override { return system_monotonic_clock().now(); }
    std::unique_ptr<ClockTimer> make_timer(asio::any_io_executor executor) const override {
        return std::make_unique<SteadyClockTimer>(std::move(executor));
    }
};

}  // namespace

// Built on first use and kept until the program exits, so callers may hold the reference.
const TimerClock& system_timer_clock() {
    static const SystemTimerClock clock;
    return clock;
}

asio::awaitable<Status> sleep_until(const TimerClock& clock, MonotonicInstant deadline) {
    auto executor = co_await asio::this_coro::executor;
    // A task cancelled already does not start waiting.
    if (detail::is_cancelled(co_await asio::this_coro::cancellation_state)) {
        co_return fail(task_cancelled());
    }
    auto timer = clock.make_timer(executor);
    std::error_code error;
    auto token = asio::redirect_error(asio::use_awaitable, error);
    co_await asio::async_initiate<decltype(token), void(std::error_code)>(
        [&timer, deadline](auto handler) {
            auto slot = asio::get_associated_cancellation_slot(handler);
            if (slot.is_connected()) {
                // Holds a bare pointer to the timer, so the slot must be emptied before the
                // coroutine resumes and destroys it.
                slot.assign([raw = timer.get()](asio::cancellation_type) { raw->cancel(); });
            }
            // The timer's handler runs on the task's executor already.
            timer->wait_until(
                deadline, [handler = std::move(handler), slot](std::error_code outcome) mutable {
                    if (slot.is_connected()) {
                        slot.clear();
                    }
                    std::move(handler)(outcome);
                });
        },
        token);
    if (error) {
        co_return fail(task_cancelled());
    }
    co_return Status{};
}

// Not a coroutine itself: the deadline is fixed at the call, not at the co_await. Called at 10 s
// with a period of 5 s and awaited at 12 s, it ends at 15 s.
asio::awaitable<Status> sleep_for(const TimerClock& clock, std::chrono::nanoseconds period) {
    return sleep_until(clock, clock.now() + period);
}

}  // namespace quorvane
