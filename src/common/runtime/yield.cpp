/*
 * Limits how long a task may run without suspending, using a counter per thread, and lets a task
 * requeue itself behind work already waiting.
 */
#include "common/runtime/yield.h"

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "common/runtime/errors.h"

namespace quorvane {

namespace {
// Operations in a row that may complete without suspending.
constexpr unsigned ready_budget = 128;
thread_local unsigned ready_in_a_row = 0;
}  // namespace

namespace detail {

bool budget_spent() {
    // With a budget of 128, calls 1 to 127 give false; the 128th gives true and restarts the
    // count.
    if (++ready_in_a_row < ready_budget) {
        return false;
    }
    ready_in_a_row = 0;
    return true;
}

void budget_reset() {
    ready_in_a_row = 0;
}

}  // namespace detail

asio::awaitable<Status> yield_now() {
    auto cancel = co_await asio::this_coro::cancellation_state;
    if (detail::is_cancelled(cancel)) {
        co_return fail(task_cancelled());
    }
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    // Looked at again because a cancellation may arrive while the task waits for its turn.
    if (detail::is_cancelled(cancel)) {
        co_return fail(task_cancelled());
    }
    co_return Status{};
}

}  // namespace quorvane
