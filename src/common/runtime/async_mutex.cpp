#include "common/runtime/async_mutex.h"

#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "common/runtime/errors.h"
#include "common/runtime/yield.h"

namespace quorvane {

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
    if (this != &other) {
        unlock();
        state_ = std::move(other.state_);
    }
    return *this;
}

void AsyncMutex::Guard::unlock() {
    auto state = std::move(state_);
    if (!state) {
        return;
    }
    std::lock_guard lock(state->mutex);
    // The next waiter, if any, gets the mutex as it is: it stays locked.
    if (!state->waiters.wake_one()) {
        state->locked = false;
    }
}

AsyncMutex::AsyncMutex() : state_(std::make_shared<State>()) {}

asio::awaitable<Result<AsyncMutex::Guard>> AsyncMutex::lock() {
    auto state = state_;
    auto cancel = co_await asio::this_coro::cancellation_state;
    if (detail::is_cancelled(cancel)) {
        co_return fail(task_cancelled());
    }
    if (auto guard = try_lock()) {
        co_return std::move(*guard);
    }
    // Success means the mutex is ours: either it was free when the wait
    // started, or an unlock handed it over.
    std::error_code error;
    auto take_if_free = [s = state.get()] {
        if (s->locked) {
            return false;
        }
        s->locked = true;
        return true;
    };
    co_await detail::async_wait_until(state, state->mutex, state->waiters, take_if_free,
                                      asio::redirect_error(asio::use_awaitable, error));
    if (error) {
        co_return fail(task_cancelled());
    }
    co_return Guard(state);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
    std::lock_guard lock(state_->mutex);
    if (state_->locked) {
        return std::nullopt;
    }
    state_->locked = true;
    return Guard(state_);
}

}  // namespace quorvane
