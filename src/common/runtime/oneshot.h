// A channel for exactly one value: a thread or task reports a result once
// (a start report, the answer to a request). Dropping the sender without
// sending makes the receiver fail with "channel closed".
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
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
struct OneshotState {
    std::mutex mutex;
    std::optional<T> value;
    bool sender_alive = true;
    bool receiver_alive = true;
    std::condition_variable ready;
    WaitQueue waiters;

    // With the mutex held: whether a receive can end now.
    bool settled() const { return value.has_value() || !sender_alive; }
    void wake() {
        waiters.wake_all();
        ready.notify_all();
    }
};

}  // namespace detail

template <class T>
class OneshotSender {
  public:
    OneshotSender() = default;
    explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> state)
        : state_(std::move(state)) {}
    OneshotSender(OneshotSender&&) noexcept = default;
    OneshotSender& operator=(OneshotSender&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~OneshotSender() { release(); }

    // Hands the value over; the sender is spent afterwards. Fails with "sending
    // on a closed channel" when the receiver is gone or the sender was spent.
    Status send(T value) {
        auto state = std::move(state_);
        if (!state) {
            return fail(send_on_closed_channel());
        }
        std::lock_guard lock(state->mutex);
        state->sender_alive = false;
        if (!state->receiver_alive) {
            return fail(send_on_closed_channel());
        }
        state->value.emplace(std::move(value));
        state->wake();
        return Status{};
    }

    // True once the receiver is gone (nobody would see a value).
    bool is_closed() const {
        if (!state_) {
            return true;
        }
        std::lock_guard lock(state_->mutex);
        return !state_->receiver_alive;
    }

  private:
    void release() {
        if (auto state = std::move(state_)) {
            std::lock_guard lock(state->mutex);
            state->sender_alive = false;
            state->wake();
        }
    }

    std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
class OneshotReceiver {
  public:
    OneshotReceiver() = default;
    explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> state)
        : state_(std::move(state)) {}
    OneshotReceiver(OneshotReceiver&&) noexcept = default;
    OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~OneshotReceiver() { release(); }

    // The value, once sent. Fails with "channel closed" when the sender is gone
    // without sending (or the value was taken already).
    asio::awaitable<Result<T>> recv() {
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
                if (state->settled()) {
                    co_return take_locked(*state);
                }
            }
            std::error_code error;
            auto ready = [s = state.get()] { return s->settled(); };
            co_await detail::async_wait_until(state, state->mutex, state->waiters, ready,
                                              asio::redirect_error(asio::use_awaitable, error));
            if (error) {
                co_return fail(task_cancelled());
            }
        }
    }

    // Blocks the calling thread until the value comes or the sender is gone.
    Result<T> blocking_recv() {
        if (!state_) {
            return fail(channel_closed());
        }
        std::unique_lock lock(state_->mutex);
        state_->ready.wait(lock, [&] { return state_->settled(); });
        return take_locked(*state_);
    }

    // The value if it has come, nothing while the sender may still send;
    // "channel closed" once it cannot come any more.
    Result<std::optional<T>> try_recv() {
        if (!state_) {
            return fail(channel_closed());
        }
        std::lock_guard lock(state_->mutex);
        if (!state_->settled()) {
            return std::optional<T>();
        }
        auto value = take_locked(*state_);
        if (!value) {
            return std::unexpected(std::move(value).error());
        }
        return std::optional<T>(std::move(*value));
    }

    // Tells the sender that nobody will take the value.
    void close() { release_keep(); }

  private:
    static Result<T> take_locked(detail::OneshotState<T>& state) {
        if (!state.value) {
            return fail(channel_closed());
        }
        Result<T> out(std::move(*state.value));
        state.value.reset();
        return out;
    }

    void release_keep() {
        if (state_) {
            std::lock_guard lock(state_->mutex);
            state_->receiver_alive = false;
        }
    }

    void release() {
        auto state = std::move(state_);
        if (!state) {
            return;
        }
        std::optional<T> dropped;
        {
            std::lock_guard lock(state->mutex);
            state->receiver_alive = false;
            dropped.swap(state->value);
        }
    }

    std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot() {
    auto state = std::make_shared<detail::OneshotState<T>>();
    return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

}  // namespace quorvane
