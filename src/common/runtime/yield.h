// Cooperative scheduling and cancellation checks shared by the runtime's
// waiting operations.
//
// A task that keeps finding its channel ready never suspends, so it would hold
// its thread and never see a cancellation. Operations draw on a small
// per-thread budget and, when it runs out, give the other tasks a turn before
// they take anything.
//
// Operations check for cancellation before they take anything (an item, a
// value, a change), so a cancelled operation (the loser of a `select`) has
// taken nothing.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/cancellation_state.hpp>

#include "common/error.h"

namespace quorvane {

// Lets every other ready piece of work on the task's executor run first.
// Fails with "task was cancelled" when the task has been cancelled.
asio::awaitable<Status> yield_now();

namespace detail {

// Counts one operation; true when the caller should `yield_now` first.
bool budget_spent();
// An operation really waited: the thread ran other work meanwhile.
void budget_reset();

inline bool is_cancelled(const asio::cancellation_state& state) {
    return state.cancelled() != asio::cancellation_type::none;
}

}  // namespace detail
}  // namespace quorvane
