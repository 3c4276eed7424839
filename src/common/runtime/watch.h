// A value with many readers who can wait for it to change (permissions of a
// viewer, a "window closed" signal). Readers see only the latest value; each
// one remembers which version it has seen.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "common/error.h"
#include "common/runtime/errors.h"
#include "common/runtime/wait_queue.h"
#include "common/runtime/yield.h"

namespace quorvane {

namespace detail {

template <class T>
struct WatchState {
    explicit WatchState(T initial) : value(std::move(initial)) {}

    std::mutex mutex;
    T value;
    uint64_t version = 0;
    bool sender_alive = true;
    size_t receivers = 0;
    WaitQueue changed;
};

}  // namespace detail

template <class T>
class WatchReceiver;

template <class T>
class WatchSender {
  public:
    WatchSender() = default;
    explicit WatchSender(std::shared_ptr<detail::WatchState<T>> state) : state_(std::move(state)) {}
    WatchSender(WatchSender&&) noexcept = default;
    WatchSender& operator=(WatchSender&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~WatchSender() { release(); }

    // Stores a new value and wakes the readers. Fails with "sending on a closed
    // channel", storing nothing, when no reader is left.
    Status send(T value) {
        if (!state_) {
            return fail(send_on_closed_channel());
        }
        std::lock_guard lock(state_->mutex);
        if (state_->receivers == 0) {
            return fail(send_on_closed_channel());
        }
        store_locked(std::move(value));
        return Status{};
    }

    // Stores a new value whether or not anyone reads it; gives the old one.
    T send_replace(T value) {
        std::lock_guard lock(state_->mutex);
        T old = std::move(state_->value);
        store_locked(std::move(value));
        return old;
    }

    // A copy of the current value.
    T borrow() const {
        std::lock_guard lock(state_->mutex);
        return state_->value;
    }

    // A new reader that has seen the current value.
    WatchReceiver<T> subscribe() const { return WatchReceiver<T>(state_); }

    // How many readers there are.
    size_t receiver_count() const {
        std::lock_guard lock(state_->mutex);
        return state_->receivers;
    }

    bool is_closed() const { return receiver_count() == 0; }

  private:
    void store_locked(T value) {
        state_->value = std::move(value);
        ++state_->version;
        state_->changed.wake_all();
    }

    void release() {
        if (auto state = std::move(state_)) {
            std::lock_guard lock(state->mutex);
            state->sender_alive = false;
            state->changed.wake_all();
        }
    }

    std::shared_ptr<detail::WatchState<T>> state_;
};

template <class T>
class WatchReceiver {
  public:
    WatchReceiver() = default;
    explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> state)
        : state_(std::move(state)) {
        std::lock_guard lock(state_->mutex);
        ++state_->receivers;
        seen_ = state_->version;
    }
    // A copy is a further reader that has seen what this one has seen.
    WatchReceiver(const WatchReceiver& other) : state_(other.state_), seen_(other.seen_) {
        if (state_) {
            std::lock_guard lock(state_->mutex);
            ++state_->receivers;
        }
    }
    WatchReceiver(WatchReceiver&& other) noexcept
        : state_(std::move(other.state_)), seen_(other.seen_) {}
    WatchReceiver& operator=(WatchReceiver other) noexcept {
        std::swap(state_, other.state_);
        std::swap(seen_, other.seen_);
        return *this;
    }
    ~WatchReceiver() {
        if (state_) {
            std::lock_guard lock(state_->mutex);
            --state_->receivers;
        }
    }

    // A copy of the latest value; it does not count as seen.
    T borrow() const {
        std::lock_guard lock(state_->mutex);
        return state_->value;
    }

    // A copy of the latest value, which now counts as seen.
    T borrow_and_update() {
        std::lock_guard lock(state_->mutex);
        seen_ = state_->version;
        return state_->value;
    }

    // Whether a value this reader has not seen is there.
    bool has_changed() const {
        std::lock_guard lock(state_->mutex);
        return state_->version != seen_;
    }

    // Waits for a value this reader has not seen and marks it seen. Fails with
    // "channel closed" once the sender is gone and everything was seen.
    asio::awaitable<Status> changed() {
        auto state = state_;
        if (!state) {
            co_return fail(channel_closed());
        }
        auto cancel = co_await asio::this_coro::cancellation_state;
        for (;;) {
            // Checked before anything is taken: a cancelled wait takes nothing.
            if (detail::is_cancelled(cancel)) {
                co_return fail(task_cancelled());
            }
            {
                std::lock_guard lock(state->mutex);
                if (state->version != seen_) {
                    seen_ = state->version;
                    co_return Status{};
                }
                if (!state->sender_alive) {
                    co_return fail(channel_closed());
                }
            }
            const uint64_t seen = seen_;
            std::error_code error;
            auto ready = [s = state.get(), seen] { return s->version != seen || !s->sender_alive; };
            co_await detail::async_wait_until(state, state->mutex, state->changed, ready,
                                              asio::redirect_error(asio::use_awaitable, error));
            if (error) {
                co_return fail(task_cancelled());
            }
        }
    }

  private:
    std::shared_ptr<detail::WatchState<T>> state_;
    uint64_t seen_ = 0;
};

// A watched value starting at `initial`, with its first reader.
template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial) {
    auto state = std::make_shared<detail::WatchState<T>>(std::move(initial));
    WatchReceiver<T> receiver(state);
    return {WatchSender<T>(std::move(state)), std::move(receiver)};
}

}  // namespace quorvane
