/*
 * Sleeps by awaiting a steady timer, turning its cancellation into a failed Status instead of an
 * exception.
 */
#include "common/runtime/timeout.h"

#include "common/runtime/yield.h"

namespace quorvane {

namespace detail {

asio::awaitable<bool> timer_expired(asio::steady_timer& timer) {
    // A task cancelled already would throw on starting the wait.
    if (is_cancelled(co_await asio::this_coro::cancellation_state)) {
        co_return false;
    }
    std::error_code error;
    // The redirected error makes a cancelled wait give false.
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, error));
    co_return !error;
}

}  // namespace detail

asio::awaitable<Status> sleep_until(std::chrono::steady_clock::time_point deadline) {
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    if (!co_await detail::timer_expired(timer)) {
        co_return fail(task_cancelled());
    }
    co_return Status{};
}

// Not a coroutine: the deadline is fixed at the call, so a 100 ms sleep first awaited 30 ms later
// waits about 70 ms.
asio::awaitable<Status> sleep_for(std::chrono::steady_clock::duration period) {
    return sleep_until(std::chrono::steady_clock::now() + period);
}

}  // namespace quorvane
