// Cooperative scheduling: a task that keeps finding its channel ready never
// suspends, so it would hold its thread and not see a cancellation. Operations
// that complete without waiting draw on a small per-thread budget and, when it
// runs out, give the other tasks a turn.
#pragma once

#include <asio/awaitable.hpp>

#include "common/error.h"

namespace quorvane {

// Lets every other ready piece of work on the task's executor run first.
// Fails with "task was cancelled" when the task has been cancelled.
asio::awaitable<Status> yield_now();

namespace detail {

// Counts one operation that completed without waiting; true when the caller
// should `yield_now` before going on.
bool budget_spent();

// Whether the running task has been asked to stop.
asio::awaitable<bool> cancellation_requested();

}  // namespace detail
}  // namespace quorvane
