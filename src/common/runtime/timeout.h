// Deadlines and sleeps for tasks. A deadline races the operation with a
// timer: whichever ends first wins and the other is cancelled.
#pragma once

#include <chrono>
#include <utility>
#include <variant>

#include <asio/awaitable.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "common/error.h"
#include "common/runtime/errors.h"
#include "common/runtime/join_result.h"
#include "common/runtime/select.h"

namespace quorvane {

// Waits until `deadline` (or for `period`). Fails with "task was cancelled"
// when the task is cancelled meanwhile.
asio::awaitable<Status> sleep_until(std::chrono::steady_clock::time_point deadline);
asio::awaitable<Status> sleep_for(std::chrono::steady_clock::duration period);

namespace detail {

// True when the timer ran out, false when its wait was cancelled.
asio::awaitable<bool> timer_expired(asio::steady_timer& timer);

template <class T>
JoinResult<T> join_result_of(SelectValue<T>&& value) {
    if constexpr (std::is_void_v<T>) {
        return Status{};
    } else if constexpr (std::is_same_v<JoinResult<T>, T>) {
        return std::move(value);
    } else {
        return JoinResult<T>(std::move(value));
    }
}

}  // namespace detail

// The result of `operation`, or "deadline has elapsed" (ErrorKind::Timeout)
// when `deadline` comes first; the operation is then cancelled.
template <class T>
asio::awaitable<JoinResult<T>> with_deadline(asio::awaitable<T> operation,
                                             std::chrono::steady_clock::time_point deadline) {
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    // The operation starts first: one that is ready at once beats a deadline
    // that has passed already.
    auto outcome = co_await detail::race(0, std::move(operation), detail::timer_expired(timer));
    if (outcome.index() == 0) {
        co_return detail::join_result_of<T>(std::get<0>(std::move(outcome)));
    }
    if (!std::get<1>(outcome)) {
        co_return fail(task_cancelled());
    }
    co_return fail(deadline_elapsed());
}

template <class T>
asio::awaitable<JoinResult<T>> with_timeout(asio::awaitable<T> operation,
                                            std::chrono::steady_clock::duration limit) {
    return with_deadline(std::move(operation), std::chrono::steady_clock::now() + limit);
}

}  // namespace quorvane
