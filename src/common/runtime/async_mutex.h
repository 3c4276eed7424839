// A mutex that tasks may hold across `co_await`: waiting for it suspends the
// task instead of blocking its thread. Waiters get it in the order they came;
// a cancelled waiter simply leaves the line.
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include <asio/awaitable.hpp>

#include "common/error.h"
#include "common/runtime/wait_queue.h"

namespace quorvane {

class AsyncMutex {
    struct State {
        std::mutex mutex;
        bool locked = false;
        detail::WaitQueue waiters;
    };

  public:
    // Ownership of the mutex; unlocks when dropped.
    class Guard {
      public:
        Guard() = default;
        Guard(Guard&& other) noexcept : state_(std::move(other.state_)) {}
        Guard& operator=(Guard&& other) noexcept;
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() { unlock(); }

        bool owns_lock() const { return state_ != nullptr; }
        void unlock();

      private:
        friend class AsyncMutex;
        explicit Guard(std::shared_ptr<State> state) : state_(std::move(state)) {}
        std::shared_ptr<State> state_;
    };

    AsyncMutex();
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    // Waits for the mutex. Fails with "task was cancelled" when the wait is
    // cancelled (the mutex is then not held).
    asio::awaitable<Result<Guard>> lock();
    // The mutex if it is free now.
    std::optional<Guard> try_lock();

  private:
    std::shared_ptr<State> state_;
};

}  // namespace quorvane
